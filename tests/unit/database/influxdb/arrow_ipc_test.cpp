// The Arrow IPC decoder: streams written by apache-arrow (tests/unit/fixtures/arrow, made by
// tests/peers/flight/make_fixtures.js), messages built here with FlatBuffers, and malformed
// input of every kind, which must fail with ArrowIpcError and never read out of bounds.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "arrow_ipc_generated.h"
#include "database/influxdb/arrow_ipc.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"

namespace quorvanta::database::influxdb {
namespace {

namespace fb = org::apache::arrow::flatbuf;

// Opened as binary so that no byte is translated on the way in. A file that cannot be opened gives
// an empty string and no error, so a caller has to check the result where that matters.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/unit/fixtures/arrow/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Borrows the bytes of the string, which must outlive the span. A temporary such as
// stream.substr(0, n) is fine inside one call expression, because it lives until that expression
// ends.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keeps each line with its level in front. The test below looks for a part of the message, so the
// prefix does not disturb it.
struct CapturedLogs : log::Sink {
  std::vector<std::string> lines;
  void write(const log::Record& r) override {
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
};

TEST(ArrowIpcDecoder, EveryTypeOfAnApacheArrowStream) {
  auto logs = std::make_shared<CapturedLogs>();
  // The filter lets through warnings of this one target only, so the count at the end also checks
  // that the decoder logs under the driver's name.
  log::install(*log::Filter::parse("Quorvanta::database::influxdb::v3_driver=warn"), logs);
  const std::string stream = fixture("types.arrows");
  // Catches a fixture that could not be read, which would otherwise show up as a confusing
  // decoding error.
  ASSERT_FALSE(stream.empty());
  const models::QueryResult result = decode_arrow_ipc_stream(span_of(stream));
  // Put before the assertions, which may return early, so the sink does not stay installed for the
  // tests that follow.
  log::reset();

  // In the column order of the fixture: position c here is also position c in each expected row
  // below.
  const std::vector<std::string> names = {
      "i8",  "i16", "i32", "i64",   "u8",    "u16",   "u32",   "u64",   "f16",    "f32",
      "f64", "b",   "s",   "ls",    "bin",   "ts_s",  "ts_ms", "ts_us", "ts_ns",  "dec",
      "d32", "d64", "t32", "t32ms", "t64us", "t64ns", "tag",   "list",  "nothing"};
  ASSERT_EQ(*result.columns, names);
  // Row 0 holds limits and typical values, row 1 is null except for the tag, row 2 has zeros,
  // negative values and non-finite floats, and row 3 repeats row 0 with another tag. The list and
  // nothing columns are null throughout. JSON has no NaN or infinity, so markers such as "<NaN>"
  // stand for them.
  const boost::json::value expected = boost::json::parse(R"([
    [-128, -32768, -2147483648, -9007199254740991, 255, 65535, 4294967295,
     18446744073709551615, 1.5, 0.1, 2.25, true, "héllo", "large", "AAEC",
     1000000000, 1000000, 1000000, 3000000, "123.45", "2024-02-29", "2000-01-01",
     "01:02:03", "01:02:03.004", "01:02:03.000005", "01:02:03.000000006", "a", null, null],
    [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
     null, null, null, null, null, null, null, null, null, null, null, "b", null, null],
    [7, 7, 7, 7, 7, 7, 7, 7, -2.0, "<+inf>", "<NaN>", false, "", "x", "",
     -1000000000, 2000000, 2000000, 4000000, "-0.01", "1969-12-31", "1970-01-01",
     "00:00:00", "00:00:00.000", "00:00:00.000000", "00:00:00.000000000", null, null, null],
    [-128, -32768, -2147483648, -9007199254740991, 255, 65535, 4294967295,
     18446744073709551615, 1.5, 0.1, 2.25, true, "héllo", "large", "AAEC",
     1000000000, 1000000, 1000000, 3000000, "123.45", "2024-02-29", "2000-01-01",
     "01:02:03", "01:02:03.004", "01:02:03.000005", "01:02:03.000000006", "c", null, null]
  ])");
  ASSERT_EQ(result.data->size(), 4u);
  EXPECT_EQ(*result.row_count, 4u);
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      // A Float32 reads as its shortest text; NaN and the infinities stay apart from null.
      boost::json::value cell = (*result.data)[r].at(c);
      // NaN is not equal to itself, so a direct comparison could not succeed. The cell is replaced
      // by the marker used in the expected table, which still tells NaN, the infinities and null
      // apart.
      if (cell.is_double() && !std::isfinite(cell.get_double()))
        cell = std::isnan(cell.get_double()) ? "<NaN>"
               : cell.get_double() > 0       ? "<+inf>"
                                             : "<-inf>";
      EXPECT_EQ(cell, expected.at(r).at(c)) << "row " << r << " " << names[c];
    }
  }
  // One warning for the list column, not one per cell or per batch.
  std::size_t warnings = 0;
  // Each matching line adds one, since the comparison yields 0 or 1. Several batches pass through
  // the decoder, so a warning logged per batch would raise the sum above 1.
  for (const auto& line : logs->lines)
    warnings += line.find("不支持的 Arrow 数据类型") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

// The messages of a stream, as Flight carries them.
std::vector<std::pair<std::string, std::string>> messages_of(const std::string& stream) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos + 8 <= stream.size()) {
    std::uint32_t len;
    // Copied with memcpy because the position in the string need not be aligned for a 32-bit read.
    std::memcpy(&len, stream.data() + pos + 4, 4);
    // A length of zero is the end marker of the stream and carries no message.
    if (len == 0) break;
    std::string meta = stream.substr(pos + 8, len);
    // The framing gives only the size of the metadata. The size of the body stands inside the
    // message itself, so it has to be read before the body can be cut out.
    const auto body_length = fb::GetMessage(meta.data())->body_length();
    out.emplace_back(meta, stream.substr(pos + 8 + len, static_cast<std::size_t>(body_length)));
    pos += 8 + len + static_cast<std::size_t>(body_length);
  }
  return out;
}

TEST(ArrowIpcDecoder, MessagesOfTwoStreamsShareOneRowList) {
  const auto messages = messages_of(fixture("small.arrows"));
  // An ASSERT on the count, so a fixture that failed to load stops here and does not lead to a
  // comparison of empty rows.
  ASSERT_GE(messages.size(), 3u);  // schema, dictionary, batch
  std::vector<models::Row> rows;
  for (int stream = 0; stream < 2; ++stream) {
    // A new decoder for each pass, bound to the same row list. The second has no schema and no
    // dictionaries from the first, so the whole message sequence is sent again, while its rows are
    // appended after the existing three.
    ArrowIpcDecoder decoder(rows);
    EXPECT_FALSE(decoder.has_schema());
    for (const auto& [meta, body] : messages) decoder.add_message(span_of(meta), span_of(body));
    EXPECT_EQ(decoder.column_names(), (std::vector<std::string>{"id", "name", "tag"}));
  }
  const auto expected = boost::json::parse(
      R"([[1,"a","x"],[2,null,"y"],[null,"ccc","x"],[1,"a","x"],[2,null,"y"],[null,"ccc","x"]])");
  // Rows 3 to 5 repeat rows 0 to 2: the second decoder neither cleared nor changed what the first
  // one had written.
  EXPECT_EQ(boost::json::value(boost::json::array(rows.begin(), rows.end())), expected);
}

// Truncation at every length and corruption of every byte: each outcome is either a decoded
// table or ArrowIpcError (under the sanitizers, also no read out of bounds).
TEST(ArrowIpcDecoder, EveryTruncationAndCorruptionIsCaught) {
  for (const char* name : {"small.arrows", "types.arrows"}) {
    SCOPED_TRACE(name);
    const std::string stream = fixture(name);
    std::size_t failures = 0;
    for (std::size_t n = 0; n < stream.size(); ++n) {
      try {
        // The cut copy is a temporary that lives until the call returns. Only ArrowIpcError is
        // caught, so an exception of any other type ends the test as a failure.
        decode_arrow_ipc_stream(span_of(stream.substr(0, n)));
      } catch (const ArrowIpcError&) {
        ++failures;
      }
    }
    // A lower bound and not an exact count, because a cut that falls behind a complete message can
    // still leave a table that decodes.
    EXPECT_GT(failures, stream.size() / 2);
  }
  const std::string stream = fixture("small.arrows");
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // The masks flip all bits of a byte, its highest bit and its lowest bit. Lengths and offsets
    // thereby become wildly wrong, negative, or off by one.
    for (unsigned char x : {0xffu, 0x80u, 0x01u}) {
      std::string bad = stream;
      bad[i] = static_cast<char>(bad[i] ^ x);
      try {
        // The outcome is not counted: a changed byte inside a value simply decodes to another
        // value. What matters is that nothing but ArrowIpcError leaves the decoder.
        decode_arrow_ipc_stream(span_of(bad));
      } catch (const ArrowIpcError&) {
      }
    }
  }
}

// The answer text of written rows equals that of the same rows as values, on every stream and
// every truncation of one (where both fail with the same error).
TEST(ArrowIpcDecoder, WrittenRowsGiveTheSameAnswerText) {
  // Produces the response text along one of two paths: written rows are serialized directly,
  // values go through build_query_result and the JSON writer. An error becomes its message, so two
  // failures can be compared like two answers.
  const auto answer = [](const std::string& stream, models::RowForm form) {
    try {
      models::QueryResult r = decode_arrow_ipc_stream(span_of(stream), form);
      std::string out;
      if (form == models::RowForm::Written) {
        models::serialize_query_result(r, out);
      } else {
        out = json::write(models::build_query_result(*r.columns, std::move(*r.data), 0));
      }
      return out;
    } catch (const ArrowIpcError& e) {
      return std::string(e.what());
    }
  };
  for (const char* name : {"small.arrows", "types.arrows"}) {
    const std::string stream = fixture(name);
    EXPECT_EQ(answer(stream, models::RowForm::Written), answer(stream, models::RowForm::Values))
        << name;
  }
  const std::string stream = fixture("small.arrows");
  // Steps of 7 visit every remainder modulo 8 in turn, so the cuts fall at all positions within
  // the 8-byte units of the format without trying each length.
  for (std::size_t n = 0; n < stream.size(); n += 7)
    EXPECT_EQ(answer(stream.substr(0, n), models::RowForm::Written),
              answer(stream.substr(0, n), models::RowForm::Values))
        << n;
}

// ---- messages built by hand -------------------------------------------------------------------

struct Built {
  std::string meta;
  std::string body;
};

// Completes a message and copies it into a string, since the builder and its buffer end with the
// caller. The body length is written as given and not compared with any body, which lets a test
// state a wrong one.
std::string finish(flatbuffers::FlatBufferBuilder& b, fb::MessageHeader type,
                   flatbuffers::Offset<void> header, std::int64_t body_length) {
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, type, header, body_length));
  return {reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()};
}

// The column kinds that schema() can build. Tag is a text column whose batches hold only 32-bit
// indexes into dictionary 7.
enum class Col { Int64, Utf8, Tag, View };

std::string schema(const std::vector<Col>& cols) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  int i = 0;
  for (Col c : cols) {
    // Columns are named by position, c0, c1 and so on, and error texts refer to these names. The
    // string is created before the field, because FlatBuffers does not allow a string to be built
    // while a table is open.
    const auto name = b.CreateString("c" + std::to_string(i++));
    switch (c) {
      case Col::Int64:
        fields.push_back(
            fb::CreateField(b, name, true, fb::Type::Int, fb::CreateInt(b, 64, true).Union()));
        break;
      case Col::Utf8:
        fields.push_back(fb::CreateField(b, name, true, fb::Type::Utf8, fb::CreateUtf8(b).Union()));
        break;
      case Col::View:
        fields.push_back(
            fb::CreateField(b, name, true, fb::Type::Utf8View, fb::CreateUtf8View(b).Union()));
        break;
      // The field keeps the type of its values, Utf8. That the batches carry indexes is said only
      // by the attached encoding, with its id 7 and its 32-bit index type.
      case Col::Tag: {
        const auto dict = fb::CreateDictionaryEncoding(b, 7, fb::CreateInt(b, 32, true));
        fields.push_back(
            fb::CreateField(b, name, true, fb::Type::Utf8, fb::CreateUtf8(b).Union(), dict));
        break;
      }
    }
  }
  const auto s = fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
  // A schema has no body, hence the length of 0 and the empty span passed along with it in
  // decode().
  return finish(b, fb::MessageHeader::Schema, s.Union(), 0);
}

// Describes one batch. Nodes and buffers are flat lists in column order: a node gives the row
// count and null count of a column, a buffer gives an offset and a length within the body. Nothing
// is checked here, so a case can describe a batch that does not fit its body.
struct BatchSpec {
  std::int64_t length = 0;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  std::vector<std::int64_t> variadic;
  bool compressed = false;
  std::optional<std::int64_t> dictionary_id;  // a dictionary batch of this id
  std::optional<std::int64_t> body_length;    // else the body's size
};

std::string batch(const BatchSpec& spec, const std::string& body) {
  flatbuffers::FlatBufferBuilder b;
  const auto nodes = b.CreateVectorOfStructs(spec.nodes);
  const auto buffers = b.CreateVectorOfStructs(spec.buffers);
  // An offset of 0 leaves the field out of the table, so a batch without view columns carries no
  // list of counts at all. The compression below works the same way.
  const auto variadic = spec.variadic.empty() ? 0 : b.CreateVector(spec.variadic).o;
  const auto compression = spec.compressed ? fb::CreateBodyCompression(b).o : 0;
  const auto rb = fb::CreateRecordBatch(
      b, spec.length, nodes, buffers, flatbuffers::Offset<fb::BodyCompression>(compression),
      flatbuffers::Offset<flatbuffers::Vector<std::int64_t>>(variadic));
  // The real size unless the spec states another, which is how the case with a cut body claims 48
  // bytes while sending 40.
  const std::int64_t length = spec.body_length.value_or(static_cast<std::int64_t>(body.size()));
  // A dictionary travels as a record batch wrapped together with its id, so both kinds share all
  // the steps above.
  if (spec.dictionary_id) {
    const auto d = fb::CreateDictionaryBatch(b, *spec.dictionary_id, rb);
    return finish(b, fb::MessageHeader::DictionaryBatch, d.Union(), length);
  }
  return finish(b, fb::MessageHeader::RecordBatch, rb.Union(), length);
}

// Appends the raw bytes of the values in the byte order of the machine. The schema declares
// little-endian data, so the test relies on running on such a machine.
template <typename T>
std::string le(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

// A Utf8 dictionary {"x", "yy"} for id 7.
Built tag_dictionary() {
  // Offsets 0, 1, 3 cut the text "xyy" into "x" and "yy". The fourth number only pads the offsets
  // to 16 bytes, and five zero bytes bring the body to 24.
  const std::string body = le<std::int32_t>({0, 1, 3, 0}) + "xyy" + std::string(5, '\0');
  BatchSpec d;
  d.length = 2;
  d.nodes = {fb::FieldNode(2, 0)};
  // Validity, offsets and text. The validity buffer may be empty because the node states no nulls.
  // The offsets buffer counts 12 bytes, without the padding, and the text starts at 16.
  d.buffers = {fb::Buffer(0, 0), fb::Buffer(0, 12), fb::Buffer(16, 3)};
  d.dictionary_id = 7;
  return {batch(d, body), body};
}

// The rows as text. They are decoded twice, as values and written, and both must agree.
std::string decode(const std::vector<Col>& cols, const std::vector<Built>& messages) {
  const std::string s = schema(cols);
  std::string written;
  try {
    // Declared outside the inner block so that it outlives the decoder. The append after the block
    // thus also tests that the kept rows do not refer to anything that went away with it.
    models::WrittenRows kept;
    {
      ArrowIpcDecoder decoder(kept);
      decoder.add_message(span_of(s), {});
      for (const Built& m : messages) decoder.add_message(span_of(m.meta), span_of(m.body));
      decoder.finish();
    }
    // Written once the decoder is gone, from copies of the bodies.
    kept.append_to(written);
  } catch (const ArrowIpcError& e) {
    written = e.what();
  }
  std::vector<models::Row> rows;
  try {
    ArrowIpcDecoder decoder(rows);
    decoder.add_message(span_of(s), {});
    for (const Built& m : messages) decoder.add_message(span_of(m.meta), span_of(m.body));
  } catch (const ArrowIpcError& e) {
    // Both forms have to fail with the same message. If only this one failed, written would hold
    // rows and the comparison would show it.
    EXPECT_EQ(written, e.what());
    throw;
  }
  // Covers the opposite case too: had the written form alone failed, written would hold an error
  // text here and not match the rows.
  EXPECT_EQ(written, json::write(rows));
  return boost::json::serialize(boost::json::array(rows.begin(), rows.end()));
}

// The prefix "decoded " keeps an unexpected success from looking like an error, and the rows after
// it show what was accepted.
std::string error_of(const std::vector<Col>& cols, const std::vector<Built>& messages) {
  try {
    return "decoded " + decode(cols, messages);
  } catch (const ArrowIpcError& e) {
    return e.what();
  }
}

TEST(ArrowIpcDecoder, ViewsAndDictionariesBuiltByHand) {
  // Utf8View: one inline value (up to 12 bytes) and one in a data buffer.
  const std::string long_text = "a longer text value";
  // A view takes 16 bytes. This one is the length 5, the five letters and seven zero bytes to fill
  // the inline space of 12.
  std::string views = le<std::int32_t>({5}) + "short" + std::string(7, '\0');
  // At 19 bytes the text is too long to be inline, so its view holds the length, the first four
  // bytes "a lo", then data buffer 0 and offset 0.
  views += le<std::int32_t>({static_cast<std::int32_t>(long_text.size())}) + "a lo" +
           le<std::int32_t>({0, 0});
  BatchSpec v;
  v.length = 2;
  v.nodes = {fb::FieldNode(2, 0)};
  // The two views fill bytes 0 to 32 and the long text follows them. The count of 1 below
  // announces that single data buffer, since a view column can have any number of them.
  v.buffers = {fb::Buffer(0, 0), fb::Buffer(0, 32), fb::Buffer(32, long_text.size())};
  v.variadic = {1};
  const std::string body = views + long_text;
  EXPECT_EQ(decode({Col::View}, {{batch(v, body), body}}),
            R"([["short"],["a longer text value"]])");

  // A dictionary, then a delta adding "zzz", then a batch using both.
  const Built dict = tag_dictionary();
  // Offsets 0 and 3 take 8 bytes, so "zzz" starts at byte 8, and five zero bytes complete 16.
  const std::string delta_body = le<std::int32_t>({0, 3}) + "zzz" + std::string(5, '\0');
  BatchSpec delta;
  delta.length = 1;
  delta.nodes = {fb::FieldNode(1, 0)};
  delta.buffers = {fb::Buffer(0, 0), fb::Buffer(0, 8), fb::Buffer(8, 3)};
  delta.dictionary_id = 7;
  Built delta_message{batch(delta, delta_body), delta_body};
  {
    // Mark the dictionary batch as a delta.
    flatbuffers::FlatBufferBuilder b;
    // batch() has no way to set the delta flag, so the metadata is built again here with the flag
    // as the last argument. The body is unchanged and stays in the message.
    const auto nodes = b.CreateVectorOfStructs(delta.nodes);
    const auto buffers = b.CreateVectorOfStructs(delta.buffers);
    const auto rb = fb::CreateRecordBatch(b, 1, nodes, buffers);
    const auto d = fb::CreateDictionaryBatch(b, 7, rb, true);
    delta_message.meta = finish(b, fb::MessageHeader::DictionaryBatch, d.Union(),
                                static_cast<std::int64_t>(delta_body.size()));
  }
  // After the delta the entries are "x", "yy" and "zzz". Indexes 2, 0, 1, 0 then read as zzz, x,
  // yy, x, and index 2 exists only if the delta was appended and did not replace the first
  // entries.
  const std::string idx_body = le<std::int32_t>({2, 0, 1, 0});
  BatchSpec rb;
  rb.length = 4;
  rb.nodes = {fb::FieldNode(4, 0)};
  rb.buffers = {fb::Buffer(0, 0), fb::Buffer(0, 16)};
  EXPECT_EQ(decode({Col::Tag}, {dict, delta_message, {batch(rb, idx_body), idx_body}}),
            R"([["zzz"],["x"],["yy"],["x"]])");
  // A dictionary that replaces the first one: rows before it keep the entries they had, also
  // when they are written out only after it came.
  Built replacement = delta_message;
  {
    flatbuffers::FlatBufferBuilder b;
    const auto nodes = b.CreateVectorOfStructs(delta.nodes);
    const auto buffers = b.CreateVectorOfStructs(delta.buffers);
    const auto rb = fb::CreateRecordBatch(b, 1, nodes, buffers);
    // The same content as the delta but with the flag off, so the dictionary afterwards holds
    // "zzz" alone, at index 0.
    const auto d = fb::CreateDictionaryBatch(b, 7, rb, false);
    replacement.meta = finish(b, fb::MessageHeader::DictionaryBatch, d.Union(),
                              static_cast<std::int64_t>(delta_body.size()));
  }
  // One index and four bytes of padding. The buffer below covers only the first four.
  const std::string zero_body = le<std::int32_t>({0, 0});
  BatchSpec zero;
  zero.length = 1;
  zero.nodes = {fb::FieldNode(1, 0)};
  zero.buffers = {fb::Buffer(0, 0), fb::Buffer(0, 4)};
  const Built zero_batch{batch(zero, zero_body), zero_body};
  // The same batch is sent twice with index 0. It gives "x" before the replacement and "zzz" after
  // it, so the first row must not look its entry up again later.
  EXPECT_EQ(decode({Col::Tag}, {dict, zero_batch, replacement, zero_batch}), R"([["x"],["zzz"]])");
  // Without the delta, index 2 is out of range.
  EXPECT_EQ(error_of({Col::Tag}, {dict, {batch(rb, idx_body), idx_body}}),
            "Arrow 数据无效: 第 0 行的字典下标 2 越界");
}

TEST(ArrowIpcDecoder, RowsOfALargeBatchOutliveTheDecoder) {
  // Over a megabyte of body: the rows go into the shared arena.
  constexpr std::int64_t n = 200'000;
  std::string body(static_cast<std::size_t>(n) * 8, '\0');
  for (std::int64_t i = 0; i < n; ++i) std::memcpy(body.data() + i * 8, &i, 8);
  BatchSpec spec;
  spec.length = n;
  spec.nodes = {fb::FieldNode(n, 0)};
  spec.buffers = {fb::Buffer(0, 0), fb::Buffer(0, n * 8)};
  std::vector<models::Row> kept;
  {
    std::vector<models::Row> rows;
    ArrowIpcDecoder decoder(rows);
    const std::string s = schema({Col::Int64});
    decoder.add_message(span_of(s), {});
    const std::string meta = batch(spec, body);
    decoder.add_message(span_of(meta), span_of(body));
    // The same message again: its rows start at position n and count from 0 once more, which is
    // why position 2n - 1 below holds n - 1.
    decoder.add_message(span_of(meta), span_of(body));
    // Moved out while the decoder still exists. Decoder and row list then end with the block, so
    // the checks below read rows that have to keep their storage alive by themselves.
    kept = std::move(rows);
  }
  ASSERT_EQ(kept.size(), 2u * n);
  EXPECT_EQ(kept[0].at(0), 0);
  EXPECT_EQ(kept[n - 1].at(0), n - 1);
  EXPECT_EQ(kept[2 * n - 1].at(0), n - 1);
  // A row that came out of the decoder must still be able to grow like an ordinary one after the
  // decoder is gone. It had one cell and now has two.
  kept[5].emplace_back("appended later");
  EXPECT_EQ(kept[5].size(), 2u);
}

TEST(ArrowIpcDecoder, MalformedMessagesAreErrors) {
  // A valid Int64 + Utf8 batch of two rows, then variants of it.
  const std::string body =
      le<std::int64_t>({1, 2}) + le<std::int32_t>({0, 1, 3, 0}) + "abc" + std::string(5, '\0');
  // Buffers 0 and 1 are validity and values of the first column, 2 to 4 validity, offsets and text
  // of the second. The cases below pick them by these positions.
  const BatchSpec good{.length = 2,
                       .nodes = {fb::FieldNode(2, 0), fb::FieldNode(2, 0)},
                       .buffers = {fb::Buffer(0, 0), fb::Buffer(0, 16), fb::Buffer(16, 0),
                                   fb::Buffer(16, 12), fb::Buffer(32, 3)}};
  const std::vector<Col> cols = {Col::Int64, Col::Utf8};
  // Proves that the unchanged batch decodes, so each error below is due to the one change made to
  // it.
  EXPECT_EQ(error_of(cols, {{batch(good, body), body}}), R"(decoded [[1,"a"],[2,"bc"]])");

  // The change gets copies of the spec and the body, and may alter either. The full error text is
  // compared, so a batch refused for another reason does not pass.
  struct Case {
    const char* what;
    std::function<void(BatchSpec&, std::string&)> change;
    const char* error;
  };
  // The numbers in the messages follow from the change: a text buffer at 32 with length 9 would
  // end at 41, past 40. One stated null makes a validity bitmap necessary, and two rows need one
  // byte of it where the buffer has none.
  const Case cases[] = {
      {"buffer past the body", [](BatchSpec& s, std::string&) { s.buffers[4] = fb::Buffer(32, 9); },
       "Arrow 数据无效: 缓冲区 4 超出消息体 (32 + 9 > 40)"},
      {"negative buffer offset",
       [](BatchSpec& s, std::string&) { s.buffers[1] = fb::Buffer(-8, 16); },
       "Arrow 数据无效: 缓冲区 1 超出消息体 (-8 + 16 > 40)"},
      {"offset past the text",
       [](BatchSpec&, std::string& b) {
         // Byte 16 + 8 is the third offset, the end of row 1. The value 4 lies past the three
         // bytes of text.
         const std::int32_t end = 4;
         std::memcpy(b.data() + 16 + 8, &end, 4);
       },
       "Arrow 数据无效: 第 1 行的偏移量越界"},
      {"offsets going back",
       [](BatchSpec&, std::string& b) {
         // The same offset set to 0 would end row 1 before its start at 1, which would be a
         // negative length.
         const std::int32_t back = 0;
         std::memcpy(b.data() + 16 + 8, &back, 4);
       },
       "Arrow 数据无效: 第 1 行的偏移量越界"},
      {"values too short", [](BatchSpec& s, std::string&) { s.buffers[1] = fb::Buffer(0, 8); },
       "Arrow 数据无效: 数值缓冲区过短 (8 < 16)"},
      {"validity too short", [](BatchSpec& s, std::string&) { s.nodes[0] = fb::FieldNode(2, 1); },
       "Arrow 数据无效: 有效位图缓冲区过短 (0 < 1)"},
      {"too few nodes", [](BatchSpec& s, std::string&) { s.nodes.pop_back(); },
       "Arrow 数据无效: 字段节点不足"},
      {"too few buffers", [](BatchSpec& s, std::string&) { s.buffers.pop_back(); },
       "Arrow 数据无效: 缓冲区描述不足"},
      {"more nulls than rows", [](BatchSpec& s, std::string&) { s.nodes[0] = fb::FieldNode(2, 3); },
       "Arrow 数据无效: 字段节点的长度无效"},
      {"rows beyond the body", [](BatchSpec& s, std::string&) { s.length = 1'000'000; },
       "Arrow 数据无效: 记录批次的行数与消息体不符"},
      {"compressed body", [](BatchSpec& s, std::string&) { s.compressed = true; },
       "Arrow 数据无效: 不支持压缩的消息体"},
      {"body shorter than stated", [](BatchSpec& s, std::string&) { s.body_length = 48; },
       "Arrow 数据无效: 消息体被截断 (40 < 48)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each case, so one change does not carry over into the next.
    BatchSpec spec = good;
    std::string b = body;
    c.change(spec, b);
    EXPECT_EQ(error_of(cols, {{batch(spec, b), b}}), c.error);
  }

  // Metadata that is not a verified Message flatbuffer, and order errors.
  std::vector<models::Row> rows;
  // This decoder is given no schema, unlike the ones inside decode(), so the valid batch sent to
  // it further down is refused for its order and not for its content.
  ArrowIpcDecoder decoder(rows);
  const std::string garbage = "\x10\x00\x00\x00garbage-not-a-flatbuffer";
  EXPECT_THROW(
      {
        try {
          decoder.add_message(span_of(garbage), {});
        } catch (const ArrowIpcError& e) {
          EXPECT_STREQ(e.what(), "Arrow 数据无效: 消息元数据未通过校验");
          throw;
        }
      },
      ArrowIpcError);
  EXPECT_THROW(decoder.add_message(span_of(batch(good, body)), span_of(body)), ArrowIpcError);
  EXPECT_THROW(decoder.add_message({}, {}), ArrowIpcError);
  // The column needs dictionary 7 and none was sent, so the error names column c0 before the
  // batch's own layout matters.
  EXPECT_EQ(error_of({Col::Tag}, {{batch(good, body), body}}),
            "Arrow 数据无效: 列 c0 的字典尚未收到");
  const std::string s = schema(cols);
  // decode() has already sent a schema of its own, so this message is the second one, and it is
  // refused although it is identical.
  EXPECT_EQ(error_of(cols, {{s, ""}}), "Arrow 数据无效: 流中出现第二个模式");
  BatchSpec unknown_dict = good;
  // Turns the good batch into a dictionary batch with an id that no column of the schema refers
  // to.
  unknown_dict.dictionary_id = 99;
  EXPECT_EQ(error_of(cols, {{batch(unknown_dict, body), body}}),
            "Arrow 数据无效: 未知的字典编号 99");
  // None of the refused messages left a row behind in the list that the decoder was writing to.
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace quorvanta::database::influxdb
