/*
 * Exercises the service that keeps connection records in memory and mirrors them to
 * connections.json, together with its pool table and the texts for connection errors. Most tests
 * store or change records through one service, then read the file or load it into a second service
 * to see what a restart would find. Records are held encrypted in memory as well as on disk:
 * list_configs() gives that form, get_connection_config() a redacted one, and decrypt_secrets()
 * the plain one. Loading is a separate step after construction, and live clients are counted apart
 * from saved records. Failure tests compare memory, file and clients before and after.
 */
#include "services/connections/connection_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "services/connections/connection_secrets.hpp"
#include "unit/utils/temp_home.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::file_form {
// connections.json as a whole writer writes it.
struct Stored {
  std::vector<models::ConnectionConfig> connections;
  std::string version;
  time::Timestamp created_at;
  time::Timestamp updated_at;
};
}  // namespace quorvanta::services::file_form

// The declaration stands at global scope after its type; the definition below ties that type to
// its field list.
QV_JSON_RECORD(quorvanta::services::file_form::Stored);
namespace {
using quorvanta::json::field;
using quorvanta::services::file_form::Stored;
// The order here is the order of the keys when written. It must follow the service's own file,
// because a later test compares the two texts byte for byte.
constexpr auto kStoredFields = std::make_tuple(
    field("connections", &Stored::connections), field("version", &Stored::version),
    field("created_at", &Stored::created_at), field("updated_at", &Stored::updated_at));
}  // namespace
QV_JSON_RECORD_IMPL(quorvanta::services::file_form::Stored, "ConnectionStorage", kStoredFields)

namespace quorvanta::services {
namespace {

namespace fs = std::filesystem;
using models::ConnectionConfig;
using test_support::read_file;
using test_support::write_file;

// Shared by the services of all tests here, so a second service can decrypt what the first one
// wrote.
std::shared_ptr<utils::EncryptionService> cipher() {
  static const auto service = std::make_shared<utils::EncryptionService>(
      utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv"));
  return service;
}

// A record carrying every kind of secret, times and nulls.
ConnectionConfig golden_config() {
  ConnectionConfig c;
  c.id = "golden-1";
  // Non-ASCII text and embedded quotes, so the golden file also pins how names are escaped.
  c.name = "生产 \"east\"";
  c.version = "2.x";
  c.host = "influx.example.internal";
  c.port = 8086;
  c.username = "reader";
  c.password = "pw-1";
  c.ssl = true;
  c.timeout = 30;
  c.default_query_language = "Flux";
  models::ProxyConfig proxy;
  proxy.enabled = true;
  proxy.host = "127.0.0.1";
  proxy.port = 1080;
  proxy.username = "proxy";
  proxy.password = "proxy-pw";
  proxy.proxy_type = models::ProxyType::Socks5;
  c.proxy_config = proxy;
  // The third member is left unset on purpose: the golden file shows how a null is written.
  c.v2_config = models::InfluxDBV2Config{"token-2", "acme", std::nullopt, false};
  models::S3Config s3;
  s3.access_key = "AKIA";
  s3.secret_key = "s3-secret";
  c.driver_config = models::DatabaseDriverConfig{std::nullopt, s3};
  // The half second checks that fractions survive saving and loading.
  c.created_at = time::parse_rfc3339("2024-05-01T08:30:00.5Z");
  return c;
}

ConnectionConfig plain_config(std::string id, std::string password = "pw") {
  ConnectionConfig c;
  // Copied, not moved, because the next line still reads id.
  c.id = id;
  c.name = "name of " + id;
  c.host = "127.0.0.1";
  // Tests that build a live client from this record do not depend on a server listening there.
  c.port = 1;
  c.password = std::move(password);
  return c;
}

// Gives each test its own home folder. Several services may be made over the same file in one
// test, which is how a restart is played: the new one shares nothing with the old but the file and
// the key.
class ConnectionServiceFiles : public ::testing::Test {
 protected:
  // The config folder is not created here; a test that writes the file before any save has to
  // create it first.
  fs::path file() const { return home_.root() / "config" / "connections.json"; }
  // An empty path stands for the fixture's file. The service is returned without having loaded
  // anything, so its memory is empty until a test loads or stores.
  std::unique_ptr<ConnectionService> make_service(fs::path path = {}) const {
    return std::make_unique<ConnectionService>(cipher(), path.empty() ? file() : path);
  }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, which is the normal state before the first
    // save.
    if (!fs::exists(file().parent_path())) return out;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename().string().rfind("connections.json.corrupt-", 0) == 0)
        out.push_back(e.path());
    return out;
  }

  test_support::TempHome home_;
};

// Replaces each encrypted value in the text by ENC(<plain>), after checking it decrypts.
void mark_secret(std::string& text, const boost::json::value& encrypted, const std::string& plain) {
  const std::string cipher_text(encrypted.as_string());
  // ASSERT leaves this helper alone and not the calling test; the text then stays unmarked and the
  // golden comparison fails as well.
  ASSERT_NE(cipher_text, plain);
  EXPECT_EQ(cipher()->decrypt_password(cipher_text), plain);
  // Searched with its quotes, so that only a complete JSON string can match.
  const std::string quoted = "\"" + cipher_text + "\"";
  const auto at = text.find(quoted);
  // Without this stop, replace() would be called with npos and throw out_of_range.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, quoted.size(), "\"ENC(" + plain + ")\"");
}

// Ciphertext and save times differ on each run, so they are checked first and then replaced by
// fixed markers. What remains, including key order, indentation and nulls, must equal the stored
// fixture.
TEST_F(ConnectionServiceFiles, SavedFileMatchesTheGoldenForm) {
  auto service = make_service();
  // Brackets the save: times written by the service must lie between before and after.
  const auto before = time::now();
  EXPECT_EQ(service->store_connection_config(golden_config()), "golden-1");
  const auto after = time::now();

  std::string text = read_file(file());
  // The file carries secrets, so its owner alone may read or write it.
  EXPECT_EQ(test_support::mode_of(file()) & 0777, 0600u);
  // Parsed before the text is altered; the values looked up below are the original ones, while the
  // replacements go into text.
  const auto doc = json::parse_value(text);
  const auto& saved = doc.at("connections").at(0);
  mark_secret(text, saved.at("password"), "pw-1");
  mark_secret(text, saved.at("v2Config").at("apiToken"), "token-2");
  mark_secret(text, saved.at("proxyConfig").at("password"), "proxy-pw");
  mark_secret(text, saved.at("driverConfig").at("s3").at("secretKey"), "s3-secret");

  // Save times: the stored-time form, taken at the save.
  for (const char* key : {"created_at", "updated_at"}) {
    const std::string value(doc.at(key).as_string());
    // Fractions come in groups of three digits or not at all: .500 fits, .5 does not.
    EXPECT_TRUE(std::regex_match(
        value, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z)")))
        << value;
    const auto at = time::parse_rfc3339(value);
    EXPECT_TRUE(at >= before && at <= after) << value;
    // Replaces each occurrence, so when both file times are equal the first round marks both and
    // the second finds nothing left to do.
    text = std::regex_replace(text, std::regex("\"" + value + "\""), "\"SAVED_AT\"");
  }
  // The record's own update time is set by the save as well, while its creation time came from
  // golden_config() and stays readable in the fixture.
  const std::string stored_at(saved.at("updated_at").as_string());
  const auto stored_time = time::parse_rfc3339(stored_at);
  EXPECT_TRUE(stored_time >= before && stored_time <= after);
  text = std::regex_replace(text, std::regex("\"" + stored_at + "\""), "\"STORED_AT\"");

  const std::string golden =
      read_file(fs::path(QV_SOURCE_DIR) / "tests/unit/fixtures/connections_saved.json");
  // The saved text ends without a newline, so closing newlines are cut from the fixture: for "}\n"
  // the last other character is at 0 and one character is kept.
  EXPECT_EQ(text, golden.substr(0, golden.find_last_not_of('\n') + 1));
}

TEST_F(ConnectionServiceFiles, SavedFileLoadsBackWithSecretsIntact) {
  {
    auto writer = make_service();
    writer->store_connection_config(golden_config());
    // An empty password, to show that it comes back empty and not unset.
    writer->store_connection_config(plain_config("second", ""));
  }

  auto loaded = make_service();
  // This counts live clients, not records; it is 0 here and must still be 0 after two records are
  // loaded.
  EXPECT_EQ(loaded->count_connections(), 0u);
  loaded->load_connections_file();
  EXPECT_EQ(loaded->list_connection_configs().size(), 2u);
  EXPECT_EQ(loaded->count_connections(), 0u) << "loading builds no client";

  const auto shown = loaded->get_connection_config("golden-1");
  ASSERT_TRUE(shown);
  // Lookup by id answers the redacted form, so the password is gone although the record holds one.
  EXPECT_FALSE(shown->password);
  EXPECT_EQ(shown->v2_config->api_token, "");
  EXPECT_EQ(shown->username, "reader");
  EXPECT_EQ(shown->created_at, golden_config().created_at);
  EXPECT_FALSE(loaded->get_connection_config("absent"));

  std::map<std::string, ConnectionConfig> stored;
  // Keyed by id because the test does not rely on the order of the list.
  for (auto& c : loaded->list_configs()) stored[c.id] = c;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored["golden-1"].password, "pw-1") << "kept encrypted in memory";
  auto plain = loaded->decrypt_secrets(stored["golden-1"]);
  ConnectionConfig expected = golden_config();
  // The save set this time and the test cannot foresee it, so it is taken over before the records
  // are compared.
  expected.updated_at = plain.updated_at;
  EXPECT_EQ(json::write(plain), json::write(expected));
  EXPECT_EQ(loaded->decrypt_secrets(stored["second"]).password, "");
}

// A missing file is not an empty one: loading does nothing, whereas a file with an empty list
// clears memory, as a later test shows.
TEST_F(ConnectionServiceFiles, MissingFileLoadsNothingAndKeepsMemory) {
  auto service = make_service();
  service->store_connection_config(plain_config("kept"));
  fs::remove(file());
  service->load_connections_file();
  EXPECT_TRUE(service->get_connection_config("kept"));
}

// Tries files that fail for different reasons: cut short, lacking a required key, holding a bad
// time, repeating a key, carrying extra text, or not being UTF-8. The last is reported as a read
// failure, the others as parse failures. In each case memory stays, and the bad file is moved
// aside with its content unchanged.
TEST_F(ConnectionServiceFiles, UnreadableFileIsSetAsideAndNothingIsLost) {
  auto writer = make_service();
  writer->store_connection_config(plain_config("a"));
  writer->store_connection_config(plain_config("b"));
  // A real file with two records, used cut in half and with trailing text.
  const std::string good = read_file(file());

  const std::string header = good.substr(0, good.find("\"connections\""));
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const std::string ts = "\"2024-01-01T00:00:00Z\"";
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "解析连接配置文件失败"},
      {"no version",
       "{\"connections\": [], \"created_at\": " + ts + ", \"updated_at\": " + ts + "}",
       "解析连接配置文件失败"},
      {"bad time",
       "{\"connections\": [], \"version\": \"1.0.0\", \"created_at\": \"yesterday\", "
       "\"updated_at\": " +
           ts + "}",
       "解析连接配置文件失败"},
      {"repeated key",
       "{\"connections\": [], \"connections\": [], \"version\": \"1\", "
       "\"created_at\": " +
           ts + ", \"updated_at\": " + ts + "}",
       "解析连接配置文件失败"},
      {"text after", good + "\n{}", "解析连接配置文件失败"},
      {"not UTF-8",
       "{\"connections\": [], \"version\": \"\xff\", \"created_at\": " + ts +
           ", \"updated_at\": " + ts + "}",
       "读取连接配置文件失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the copy left by the previous case, so that exactly one can be expected below.
    for (const auto& p : set_aside()) fs::remove(p);
    auto service = make_service();
    // Saved before the bad content is written, since this call writes the same file and would
    // replace it.
    service->store_connection_config(plain_config("in-memory"));
    write_file(file(), c.content);
    try {
      service->load_connections_file();
      FAIL() << "load should fail";
    } catch (const ConnectionServiceError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(service->get_connection_config("in-memory")) << "memory unchanged";
    const auto aside = set_aside();
    // Stops here if nothing was set aside, because aside[0] is read next.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.content);
    // The bad file was moved, not copied, so the next save does not overwrite the evidence.
    EXPECT_FALSE(fs::exists(file()));
    // The next save writes a fresh file and leaves the set-aside copy alone.
    service->store_connection_config(plain_config("next"));
    EXPECT_EQ(read_file(aside[0]), c.content);
    // The two are in-memory and next: the new file is written from memory, which the failed load
    // left alone.
    EXPECT_EQ(json::parse_value(read_file(file())).at("connections").as_array().size(), 2u);
  }
}

// A successful load replaces memory as a whole, so old disappears, and when an id occurs twice in
// the file the later record is the one kept.
TEST_F(ConnectionServiceFiles, LoadReplacesMemoryAndLaterDuplicateWins) {
  auto service = make_service();
  service->store_connection_config(plain_config("old"));
  ConnectionConfig first = plain_config("dup");
  first.name = "first";
  ConnectionConfig second = plain_config("dup");
  second.name = "second";
  // Encrypted by hand because the file is written without going through the service.
  first.password = second.password = cipher()->encrypt_password("x");
  first.updated_at = second.updated_at = time::now();
  // Written as text to reach cases the service does not produce: a repeated id, a free-form
  // version, and a time with an offset. 08:00 at +08:00 is the same instant as 00:00Z.
  write_file(file(), "{\"connections\": [" + json::write(first) + ", " + json::write(second) +
                         "], \"version\": \"anything\", \"created_at\": \"2024-01-01T00:00:00Z\", "
                         "\"updated_at\": \"2024-01-01T08:00:00+08:00\"}");
  service->load_connections_file();
  const auto list = service->list_connection_configs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "second");

  write_file(file(),
             "{\"connections\": [], \"version\": \"1.0.0\", \"created_at\": "
             "\"2024-01-01T00:00:00Z\", \"updated_at\": \"2024-01-01T00:00:00Z\"}");
  service->load_connections_file();
  EXPECT_TRUE(service->list_connection_configs().empty());
}

TEST_F(ConnectionServiceFiles, StoreOverwritesKeepsCreatedAtAndRenewsUpdatedAt) {
  auto service = make_service();
  ConnectionConfig c = plain_config("same");
  // A creation time brought by the record is kept, in the first save and in the overwrite.
  c.created_at = time::parse_rfc3339("2020-01-02T03:04:05Z");
  service->store_connection_config(c);
  const auto first = service->list_configs().at(0);
  c.name = "renamed";
  service->store_connection_config(c);
  const auto list = service->list_configs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "renamed");
  EXPECT_EQ(list[0].created_at, c.created_at);
  // At least as late, not strictly later, since both saves may fall on the same clock reading.
  EXPECT_GE(*list[0].updated_at, *first.updated_at);

  ConnectionConfig fresh = plain_config("fresh");
  const auto before = time::now();
  service->store_connection_config(fresh);
  const auto stored = service->get_connection_config("fresh");
  EXPECT_GE(*stored->created_at, before);
  // Without a creation time of its own, a record gets one reading for both fields, so they are
  // exactly equal.
  EXPECT_EQ(stored->created_at, stored->updated_at);
}

// While it lives, the folder of connections.json is a file: every save fails.
class BlockedFolder {
 public:
  // The folder must exist already, as rename throws otherwise. moved_ is built from dir_, which
  // works because dir_ is declared first.
  explicit BlockedFolder(fs::path dir) : dir_(std::move(dir)), moved_(dir_.string() + ".moved") {
    // Moved away first, because the name has to be free before a plain file can take it.
    fs::rename(dir_, moved_);
    write_file(dir_, "not a folder");
  }
  ~BlockedFolder() {
    // The reverse order of the constructor: the file must go before the folder can have its name
    // back, contents included.
    fs::remove(dir_);
    fs::rename(moved_, dir_);
  }

 private:
  fs::path dir_, moved_;
};

// Turns the outcome into text so one comparison checks both that a call failed and why. A call
// that succeeds gives the marker text, which matches no expected message.
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Each change is tried while saving is impossible. A record, a live client or the file must look
// afterwards as if the call had not been made, so the new state may be taken over only once the
// save has succeeded.
TEST_F(ConnectionServiceFiles, FailedSavesChangeNothing) {
  auto service = make_service();
  service->store_connection_config(golden_config());
  service->store_connection_config(plain_config("other"));
  const std::string file_before = read_file(file());
  const auto listed_before = json::write(service->list_configs().size());
  const auto golden_before = json::write(*service->get_connection_config("golden-1"));
  // Gives other a live client, so the failed overwrite and the failed delete can be shown to leave
  // it running.
  service->register_connection_client("other");
  ASSERT_TRUE(service->manager()->has_connection_client("other"));
  {
    BlockedFolder blocked(file().parent_path());
    EXPECT_EQ(error_text([&] { service->store_connection_config(plain_config("new")); }),
              "创建配置目录失败");
    EXPECT_FALSE(service->get_connection_config("new"));
    // Overwriting an id keeps the old record and its live client when the save fails.
    EXPECT_EQ(error_text([&] { service->store_connection_config(plain_config("other", "x")); }),
              "创建配置目录失败");
    EXPECT_TRUE(service->manager()->has_connection_client("other"));

    // A redacted copy, as a caller would send it, with a new host and password that must not
    // stick.
    ConnectionConfig sent = *service->get_connection_config("golden-1");
    sent.host = "changed.example";
    sent.password = "new-pw";
    EXPECT_EQ(error_text([&] { service->update_saved_connection(sent); }), "创建配置目录失败");
    EXPECT_EQ(json::write(*service->get_connection_config("golden-1")), golden_before);

    // Delete puts its own phrase before the cause; the other changes report the cause alone.
    EXPECT_EQ(error_text([&] { service->delete_saved_connection("other"); }),
              "保存连接配置失败: 创建配置目录失败");
    EXPECT_TRUE(service->get_connection_config("other"));
    EXPECT_TRUE(service->manager()->has_connection_client("other"));

    EXPECT_EQ(error_text([&] { service->clear_all_connection_configs(); }), "创建配置目录失败");
    EXPECT_EQ(error_text([&] { service->replace_all({plain_config("n")}); }), "创建配置目录失败");
    EXPECT_EQ(json::write(service->list_configs().size()), listed_before);
  }
  // The folder is back in place once the block has ended, so the original file can be read again.
  EXPECT_EQ(read_file(file()), file_before);

  // What a fresh start loads is what the service showed all along.
  auto restarted = make_service();
  restarted->load_connections_file();
  EXPECT_EQ(json::write(*restarted->get_connection_config("golden-1")), golden_before);
  EXPECT_TRUE(restarted->get_connection_config("other"));
  EXPECT_FALSE(restarted->get_connection_config("new"));
}

// `count` saved connections "s0".."s<count-1>", written with one save.
void save_many(ConnectionService& service, int count) {
  std::vector<ConnectionConfig> configs;
  for (int i = 0; i < count; ++i) configs.push_back(plain_config(fmt::format("s{}", i)));
  // Replaces the whole list, so the service ends up with exactly these records, whatever it held
  // before.
  service.replace_all(std::move(configs));
}

// Three operations start before the file is loaded. Had the create run on empty memory, its save
// would have written a file with one record over the 200.
TEST_F(ConnectionServiceFiles, OperationsWaitForTheStartUpLoad) {
  save_many(*make_service(), 200);
  auto service = make_service();
  // Has to come before the threads start: it is what makes the operations wait for the load.
  service->expect_initial_load();
  // Changes asked for before the load ran: each waits, then applies on top of the file.
  auto created = std::async(std::launch::async,
                            [&] { return service->store_connection_config(plain_config("new")); });
  auto deleted = std::async(std::launch::async, [&] { service->delete_saved_connection("s7"); });
  auto listed = std::async(std::launch::async, [&] { return service->list_connection_configs(); });
  // Releases the waiting operations once the file is in memory.
  service->run_initial_load();
  EXPECT_EQ(created.get(), "new");
  // get() rethrows what the thread threw, so a failed delete fails the test here.
  deleted.get();
  const auto seen = listed.get().size();
  // From 200 loaded records the list may see the delete alone (199), neither or both changes
  // (200), or the create alone (201).
  EXPECT_GE(seen, 199u);  // the list came after the load, whichever change came first
  EXPECT_LE(seen, 201u);
  // Both changes have finished by now: 200 plus new minus s7.
  EXPECT_EQ(service->list_connection_configs().size(), 200u);

  auto restarted = make_service();
  restarted->load_connections_file();
  EXPECT_EQ(restarted->list_connection_configs().size(), 200u);
  EXPECT_TRUE(restarted->get_connection_config("new"));
  EXPECT_FALSE(restarted->get_connection_config("s7"));
}

TEST_F(ConnectionServiceFiles, ACorruptFileAtStartUpIsKeptAsideAndTheServiceWorks) {
  // No save has happened yet in this test, so the folder does not exist.
  fs::create_directories(file().parent_path());
  const std::string corrupt = "{\"connections\": [";
  write_file(file(), corrupt);
  auto service = make_service();
  service->expect_initial_load();
  // Unlike load_connections_file(), which throws for such a file, the start-up load returns the
  // path of the copy it kept.
  const auto kept = service->run_initial_load();
  // The file is kept unchanged under another name and named in the answer.
  ASSERT_EQ(set_aside().size(), 1u);
  // Checked before kept is dereferenced below.
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, set_aside()[0]);
  EXPECT_EQ(read_file(*kept), corrupt);
  // The operations answer at once, with no saved connections.
  EXPECT_TRUE(service->list_connection_configs().empty());
  EXPECT_FALSE(service->get_connection_config("a"));
  EXPECT_EQ(service->store_connection_config(plain_config("a")), "a");
  EXPECT_EQ(service->list_connection_configs().size(), 1u);
  EXPECT_EQ(read_file(*kept), corrupt);
  // A readable file at start-up keeps nothing aside.
  auto restarted = make_service();
  restarted->expect_initial_load();
  // An empty answer tells a normal start apart from one that had to set a file aside.
  EXPECT_FALSE(restarted->run_initial_load());
  EXPECT_EQ(restarted->list_connection_configs().size(), 1u);

  // A load that never ends: the wait is bounded.
  auto stuck = make_service();
  // Shortened so the test need not sit through the normal wait. run_initial_load() is deliberately
  // not called on this service.
  stuck->set_initial_load_wait(std::chrono::milliseconds(20));
  stuck->expect_initial_load();
  EXPECT_EQ(error_text([&] { stuck->list_connection_configs(); }),
            "连接配置仍在加载中，请稍后重试");
  EXPECT_EQ(stuck->count_connections(), 0u) << "live clients do not wait";
}

// One thread reloads while another stores and deletes. A reload that read the file before a save
// and replaced memory after it would drop the new record or revive the deleted one.
TEST_F(ConnectionServiceFiles, ReloadsNeverLoseChangesMadeMeanwhile) {
  save_many(*make_service(), 100);
  auto service = make_service();
  service->load_connections_file();
  std::atomic<bool> stop{false};
  auto reloads = std::async(std::launch::async, [&] {
    int n = 0;
    // Ends after 200 reloads even if stop is not set, so an early exit from the test body cannot
    // leave the thread looping.
    for (; n < 200 && !stop; ++n) service->load_connections_file();
    return n;
  });
  for (int i = 0; i < 50; ++i) {
    // Each round adds one record and removes one, so the 100 at the start are still 100 at the
    // end: s50 to s99 and n0 to n49.
    service->store_connection_config(plain_config(fmt::format("n{}", i)));
    service->delete_saved_connection(fmt::format("s{}", i));
  }
  stop = true;
  // With no reload at all nothing would have raced, and the checks below would prove little.
  EXPECT_GT(reloads.get(), 0);
  EXPECT_EQ(service->list_connection_configs().size(), 100u);
  // The same check on the file, since a change could survive in memory and still be missing on
  // disk.
  auto restarted = make_service();
  restarted->load_connections_file();
  const auto list = restarted->list_connection_configs();
  ASSERT_EQ(list.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(restarted->get_connection_config(fmt::format("n{}", i))) << i;
    EXPECT_FALSE(restarted->get_connection_config(fmt::format("s{}", i))) << i;
  }
}

// Deleting an unknown id is not an error, and the file stays valid with an empty list.
TEST_F(ConnectionServiceFiles, DeleteOfAnUnsavedIdStillWritesTheFile) {
  auto service = make_service();
  service->store_connection_config(plain_config("a"));
  service->delete_saved_connection("a");
  service->delete_saved_connection("never-saved");
  EXPECT_TRUE(json::parse_value(read_file(file())).at("connections").as_array().empty());
}

// The given list takes the place of the old one, so old is gone. The records come in with plain
// passwords and are encrypted on the way, the empty one too.
TEST_F(ConnectionServiceFiles, ReplaceAllEncryptsEverythingAndSavesOnce) {
  auto service = make_service();
  service->store_connection_config(plain_config("old"));
  service->replace_all({plain_config("n1", "first"), plain_config("n2", "")});
  EXPECT_FALSE(service->get_connection_config("old"));
  std::map<std::string, ConnectionConfig> stored;
  for (auto& c : service->list_configs()) stored[c.id] = c;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(service->decrypt_secrets(stored["n1"]).password, "first");
  EXPECT_EQ(service->decrypt_secrets(stored["n2"]).password, "");

  auto reloaded = make_service();
  reloaded->load_connections_file();
  EXPECT_EQ(reloaded->list_connection_configs().size(), 2u);
  // Either record may come first, so the check asks only that a password is present, which holds
  // for both.
  EXPECT_EQ(reloaded->decrypt_secrets(reloaded->list_configs().at(0)).password.has_value(), true);
}

// A caller sees redacted records and sends them back, so a null or empty secret in an update means
// unchanged, not cleared.
TEST_F(ConnectionServiceFiles, UpdateKeepsSecretsThatWereNotSentAgain) {
  auto service = make_service();
  service->store_connection_config(golden_config());
  // The encrypted form as held in memory, to compare ciphertext with ciphertext.
  const ConnectionConfig before = service->list_configs().at(0);

  // What the interface sends back: the redacted record with a new host.
  ConnectionConfig sent = *service->get_connection_config("golden-1");
  sent.version = "1.x";
  sent.host = "127.0.0.1";
  sent.port = 1;
  // Empty instead of unset, to cover the other way of leaving a password out. The token arrives as
  // an empty string and the proxy and S3 secrets as null, as redaction left them.
  sent.password = "";
  service->update_saved_connection(sent);
  ConnectionConfig after = service->list_configs().at(0);
  EXPECT_EQ(after.host, "127.0.0.1");
  // Encrypting again would give different text even for the same password, so equality shows that
  // the stored value was carried over untouched.
  EXPECT_EQ(after.password, before.password) << "stored ciphertext kept as it was";
  EXPECT_EQ(after.v2_config->api_token, before.v2_config->api_token);
  EXPECT_EQ(after.proxy_config->password, before.proxy_config->password);
  EXPECT_EQ(after.driver_config->s3->secret_key, before.driver_config->s3->secret_key);
  // Strictly later here, where the overwrite test above accepts an equal time.
  EXPECT_GT(*after.updated_at, *before.updated_at);
  EXPECT_TRUE(service->manager()->has_connection_client("golden-1")) << "a fresh live client";

  // A new value is encrypted; the file holds what memory holds.
  sent.password = "new-pw";
  service->update_saved_connection(sent);
  after = service->list_configs().at(0);
  // Only the password was sent anew this time; the other secrets are still blank in sent.
  EXPECT_EQ(service->decrypt_secrets(after).password, "new-pw");
  auto reloaded = make_service();
  reloaded->load_connections_file();
  EXPECT_EQ(json::write(reloaded->list_configs().at(0)), json::write(after));

  // A proxy added with an empty password keeps it as sent.
  ConnectionConfig bare = plain_config("bare");
  bare.version = "1.x";
  service->store_connection_config(bare);
  ConnectionConfig with_proxy = *service->get_connection_config("bare");
  with_proxy.proxy_config = models::ProxyConfig{};
  // There is no stored proxy password to fall back on, so the empty string itself is kept, and it
  // is not encrypted.
  with_proxy.proxy_config->password = "";
  service->update_saved_connection(with_proxy);
  for (const auto& c : service->list_configs())
    if (c.id == "bare") {
      EXPECT_EQ(c.proxy_config->password, "");
    }

  const std::string file_before = read_file(file());
  try {
    // An update does not create records: an unknown id is refused and the file is left as it was.
    service->update_saved_connection(plain_config("never-saved"));
    FAIL();
  } catch (const ConnectionServiceError& e) {
    EXPECT_STREQ(e.what(), "连接 'never-saved' 不存在");
  }
  EXPECT_EQ(read_file(file()), file_before);
}

// After each kind of change, compares what memory holds, what the file holds and what the list
// answer says. It guards against a change that patches one record in the file or the list and
// leaves the rest out of step with a full rewrite.
TEST_F(ConnectionServiceFiles, EachChangeWritesTheFileAndTheListAWholeWriteWouldWrite) {
  auto service = make_service();
  service->store_connection_config(golden_config());
  for (int i = 0; i < 40; ++i)
    service->store_connection_config(plain_config(fmt::format("c{}", i)));
  std::map<std::string, std::string> expected;  // id -> the record as memory holds it
  auto check = [&](const char* step) {
    // Rebuilt at each step and kept afterwards; the later checks use it as the state at the latest
    // check.
    expected.clear();
    for (const auto& c : service->list_configs()) expected[c.id] = json::write(c);
    const std::string text = read_file(file());
    const auto stored = json::from_value<Stored>(json::parse_value(text));
    // Byte for byte what the writer of the whole file makes of the same records.
    EXPECT_EQ(json::write_pretty(stored), text) << step;
    std::map<std::string, std::string> in_file;
    for (const auto& c : stored.connections)
      EXPECT_TRUE(in_file.emplace(c.id, json::write(c)).second) << step << ": twice " << c.id;
    EXPECT_EQ(in_file, expected) << step;
    // The list the page is answered, kept per record, follows every change, secrets left out.
    const std::string listed = service->list_connection_configs_json();
    // The ready-made JSON text must equal the one written from the redacted records.
    EXPECT_EQ(listed, json::write(service->list_connection_configs())) << step;
    const auto parsed = json::parse_value(listed);
    for (const auto& record : parsed.as_array()) {
      // A password left out and a password written as null are both accepted; a value is not.
      const auto* password = record.as_object().if_contains("password");
      EXPECT_TRUE(!password || password->is_null()) << step << ": " << record.at("id");
    }
  };
  check("created");

  ConnectionConfig sent = *service->get_connection_config("c17");
  sent.host = "changed.example";
  sent.password = "new-pw";
  service->update_saved_connection(sent);
  check("updated");
  // Taken from the JSON recorded by the last check, so it proves that the stored record holds the
  // new password in encrypted form.
  EXPECT_EQ(service
                ->decrypt_secrets(
                    json::from_value<ConnectionConfig>(json::parse_value(expected.at("c17"))))
                .password,
            "new-pw");

  service->store_connection_config(plain_config("c3", "again"));
  check("overwritten");
  service->delete_saved_connection("c21");
  service->delete_saved_connection("golden-1");
  check("deleted");
  // golden-1 and c0 to c39 make 41; the update and the overwrite leave the number alone, and two
  // deletes bring it to 39.
  EXPECT_EQ(expected.size(), 39u);
  // Adding after deletes checks that new records still land properly once earlier ones have been
  // cut out.
  service->store_connection_config(plain_config("late"));
  check("created after deletes");

  // What a later start reads is what memory held.
  auto loaded = make_service();
  loaded->load_connections_file();
  std::map<std::string, std::string> read_back;
  for (const auto& c : loaded->list_configs()) read_back[c.id] = json::write(c);
  // expected dates from the last check, after which nothing was changed.
  EXPECT_EQ(read_back, expected);
  EXPECT_EQ(loaded->list_connection_configs_json(), json::write(loaded->list_connection_configs()));
}

// For an unknown id the three calls differ: reading statistics throws, disconnecting does nothing
// and may be repeated, and fetching the pool gives an empty result.
TEST(ConnectionServicePools, PoolTableWithoutConnects) {
  test_support::TempHome home;
  ConnectionService service(cipher(), home.root() / "connections.json");
  try {
    service.lookup_pool_stats("nope");
    FAIL();
  } catch (const ConnectionServiceError& e) {
    EXPECT_STREQ(e.what(), "连接池不存在: nope");
  }
  service.disconnect_connection_pool("nope");
  service.disconnect_connection_pool("nope");
  EXPECT_FALSE(service.connection_pool("nope"));
}

TEST(ConnectionPool, NewPoolCountsAndClose) {
  // Creating a pool opens no connection: the counts are 0 and all 10 permits are free. The
  // password passes through as given, without encryption.
  auto pool = database::create_connection_pool(plain_config("p"));
  auto stats = pool->pool_stats();
  EXPECT_EQ(json::write(stats),
            R"({"total_connections":0,"active_connections":0,"idle_connections":0,)"
            R"("available_permits":10,"max_connections":10})");
  pool->close_pool();
  EXPECT_EQ(pool->pool_stats().total_connections, 0u);
  EXPECT_EQ(pool->config().password, "pw");
}

// Rules are tried in order and the first hit decides: a text with both 401 and timeout is reported
// as a refused login. Matching minds the case, so Timeout with a capital is not recognised, and a
// text without a match comes back unchanged, the empty one included.
TEST(ConnectionErrors, ClassifiedByTheFirstMatchingRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP 503 Service Unavailable", "服务不可用 (503)，请检查数据库服务是否正常运行"},
      {"Service Unavailable", "服务不可用 (503)，请检查数据库服务是否正常运行"},
      {"status 401 and a timeout", "认证失败，请检查用户名和密码"},
      {"Unauthorized", "认证失败，请检查用户名和密码"},
      {"operation timeout after 10s", "连接超时，请检查网络连接或增加超时时间"},
      {"请求超时", "连接超时，请检查网络连接或增加超时时间"},
      {"Connection refused", "连接被拒绝，请检查服务器地址和端口"},
      {"连接被拒绝", "连接被拒绝，请检查服务器地址和端口"},
      {"network unreachable", "服务器不可达，请检查网络连接"},
      {"主机不可达", "服务器不可达，请检查网络连接"},
      {"Timeout (capital T) is no match", "Timeout (capital T) is no match"},
      {"", ""},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(database::classify_connection_error(text), message) << text;
}

// The digits 401 and 503 count when the text presents them as a status: after HTTP or a status
// word, or opening a parenthesis. As part of a longer number, a port or an address they are
// ignored, and the later rules still apply, so port 4010 with Connection refused is reported as
// refused.
TEST(ConnectionErrors, StatusesCountWhereTheTextStatesThem) {
  const std::string auth = "认证失败，请检查用户名和密码";
  const std::string unavailable = "服务不可用 (503)，请检查数据库服务是否正常运行";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"认证失败 (401)，请检查用户名和密码", auth},
      {"连接测试失败 (401 Unauthorized): bad token", auth},
      {"获取存储桶列表失败: HTTP 401", auth},
      {"HTTP/1.1 401", auth},
      {"Flux 查询失败，状态码: 401, 错误: no", auth},
      {"下载失败，HTTP状态码：401", auth},
      {"request failed (HTTP status 401)", auth},
      {"Status: 401", auth},
      {"服务不可用 (503)，数据库服务可能未启动或正在维护", unavailable},
      {"写入失败 (503): busy", unavailable},
      {"HTTP 503", unavailable},
      {"HTTP/2 503 after a timeout", unavailable},
      // Ports and addresses holding the digits are no status.
      {"无法连接到服务器: 127.0.0.1:4010", "无法连接到服务器: 127.0.0.1:4010"},
      {"无法连接到服务器: http://10.0.0.1:5030", "无法连接到服务器: http://10.0.0.1:5030"},
      {"Failed to connect to 127.0.0.1 port 4010: Connection refused",
       "连接被拒绝，请检查服务器地址和端口"},
      {"Failed to connect to 127.0.0.1 port 5030 after 3000 ms: timeout",
       "连接超时，请检查网络连接或增加超时时间"},
      {"no route to 10.0.401.7", "no route to 10.0.401.7"},
      {"bind (:401) failed", "bind (:401) failed"},
      {"主机 127.0.0.1 端口 401 无应答", "主机 127.0.0.1 端口 401 无应答"},
      {"(4010 items)", "(4010 items)"},
      {"HTTP 5031", "HTTP 5031"},
      {"status 1401", "status 1401"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(database::classify_connection_error(text), message) << text;
}

TEST(ConnectionErrors, RefusalsNameTheCredentialsSent) {
  using database::Credentials;
  struct Case {
    // The same text with the answer expected for each kind of credential.
    std::string text, with_password, with_token;
  };
  const std::vector<Case> cases = {
      {"InfluxDB 3.x 连接测试失败: 认证失败，请检查 API Token (401 Unauthorized)",
       "认证失败，请检查用户名和密码", "认证失败，请检查 API Token"},
      {"HTTP 401", "认证失败，请检查用户名和密码", "认证失败，请检查 API Token"},
      {"Unauthorized", "认证失败，请检查用户名和密码", "认证失败，请检查 API Token"},
      {"HTTP 503 Service Unavailable", "服务不可用 (503)，请检查数据库服务是否正常运行",
       "服务不可用 (503)，请检查数据库服务是否正常运行"},
      {"无法连接到服务器: 127.0.0.1:4010", "无法连接到服务器: 127.0.0.1:4010",
       "无法连接到服务器: 127.0.0.1:4010"},
  };
  // The kind sent changes the wording of a refused login alone. In the first row the text itself
  // speaks of a token, yet with a password the answer names user and password; the 503 row and the
  // unmatched one are equal in both columns.
  for (const auto& c : cases) {
    EXPECT_EQ(database::classify_connection_error(c.text, Credentials::Password), c.with_password)
        << c.text;
    EXPECT_EQ(database::classify_connection_error(c.text, Credentials::Token), c.with_token)
        << c.text;
  }
}

// The number is read up to a dot, an x or the end, with a leading v allowed. It is read whole, so
// 12.1 gives 12 and not 1. Anything else gives 0, such as 1-beta, where a dash follows the digit.
TEST(ConnectionErrors, VersionTextsNameTheirGeneration) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"1.x", 1},    {"1.8", 1},   {"1x", 1},     {"1.2.0", 1}, {"v1.8.10", 1}, {"2.x", 2},
      {"2.10", 2},   {"2.7.1", 2}, {"3.x", 3},    {"3.1.0", 3}, {"3", 3},       {"", 0},
      {"latest", 0}, {"12.1", 12}, {"1-beta", 0}, {"x1.", 0},
  };
  for (const auto& [text, major] : cases)
    EXPECT_EQ(database::influx_major_version(text), major) << text;
}

}  // namespace
}  // namespace quorvanta::services
