// The object-storage commands: connections, buckets, objects, transfers, tags, access lists,
// bucket policies and presigned links, on the shared S3 client registry.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/support.hpp"
#include "database/s3/registry.hpp"
#include "models/s3.hpp"
#include "utils/json/record.hpp"
#include "utils/logger.hpp"
#include "utils/paths_guard.hpp"

namespace quorvanta::commands {
namespace {

using app::CommandContext;
using app::CommandError;
using database::S3ClientManager;

// Answers the object-storage commands by reading the arguments, fetching the shared
// S3ClientManager and calling it with a connection id or, for an upload sent in parts, an upload
// id. s3_connect registers the client that later commands name by its id. Calls that reach the
// storage go through run(), which turns the manager's S3OperationError into the command's error.
// Results go back as JSON text, and commands with nothing to tell answer "null" or "true".
// Commands that take a local path check it before the manager uses it.
std::shared_ptr<S3ClientManager> registry(CommandContext& c) {
  return c.service<S3ClientManager>();
}

// Runs a registry operation; its failure text is the answer.
template <typename Fn>
auto run(Fn&& fn) {
  try {
    // Returning the call directly also works for a callback that gives void, so one wrapper serves
    // both kinds of operation. Exceptions other than S3OperationError pass through unchanged.
    return fn();
  } catch (const database::S3OperationError& e) {
    throw CommandError(e.what());
  }
}

// The bytes as a JSON array of integers, without spaces.
std::string byte_array(std::string_view bytes) {
  std::string out;
  // A byte takes at most three digits and a comma, and the brackets add two. Two bytes of 255 give
  // [255,255], which is 9 characters of the 10 reserved, so the string does not grow while it is
  // filled.
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Plain char may be signed. Without the step through unsigned char, the byte 0xFF could become
    // 4294967295, whose ten digits would overrun the buffer of four.
    unsigned v = static_cast<unsigned char>(bytes[i]);
    int n = 0;
    // The digits come out lowest first and the loop after this one reads them backwards: 208 is
    // stored as 8, 0, 2 and written as 208. Testing at the end of the loop lets the value 0 still
    // produce one digit.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
  }
  out.push_back(']');
  return out;
}

// ---- connections -----------------------------------------------------------------------------

std::string s3_connect(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto config = c.arg<models::S3ConnectionConfig>("config");
  auto s3 = registry(c);
  // The test finds the client by its id, so the client must be registered first. When the test
  // fails, nothing here takes it out again; s3_disconnect is the command that removes it.
  s3->create_s3_client(id, config);
  run([&] { s3->test_s3_connection(id); });
  return "true";
}

std::string s3_test_connection(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  auto s3 = registry(c);
  run([&] { s3->test_s3_connection(id); });
  return "true";
}

std::string s3_disconnect(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  registry(c)->remove_s3_client(id);
  return "null";
}

// ---- buckets ---------------------------------------------------------------------------------

std::string s3_list_buckets(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->list_s3_buckets(id); }));
}

std::string s3_create_bucket(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucketName");
  const auto region = c.opt<std::string>("region");
  auto s3 = registry(c);
  // The region is optional and is passed on as it came, empty when the caller names none.
  run([&] { s3->create_s3_bucket(id, bucket, region); });
  return "null";
}

std::string s3_delete_bucket(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucketName");
  auto s3 = registry(c);
  run([&] { s3->delete_s3_bucket(id, bucket); });
  return "null";
}

// ---- objects ---------------------------------------------------------------------------------

std::string s3_list_objects(CommandContext& c) {
  const auto r = c.arg<models::S3ListRequest>("request");
  auto s3 = registry(c);
  return json::write(run([&] {
    // A long listing takes several calls: the continuation token from one answer goes into the
    // next request, with the other fields left the same.
    return s3->list_s3_objects(r.connection_id, r.bucket, r.prefix, r.delimiter, r.max_keys,
                               r.continuation_token);
  }));
}

std::string s3_upload_object(CommandContext& c) {
  auto r = c.arg<models::S3UploadRequest>("request");
  auto s3 = registry(c);
  // The upload takes this string over by move, so the callback below may run only once.
  std::string content(r.data.begin(), r.data.end());
  r.data = {};
  run([&] {
    s3->upload_s3_object(r.connection_id, r.bucket, r.key, std::move(content), r.content_type);
  });
  return "null";
}

std::string s3_download_object(CommandContext& c) {
  const auto r = c.arg<models::S3DownloadRequest>("request");
  auto s3 = registry(c);
  // The whole object is held in memory and then written as text, which can be about four times its
  // size: 1,000,000 bytes of three digits each make 4,000,001 characters. s3_download_file hands
  // the manager a path to save to instead.
  return byte_array(run([&] { return s3->download_s3_object(r.connection_id, r.bucket, r.key); }));
}

std::string s3_delete_object(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  const auto key = c.arg<std::string>("key");
  auto s3 = registry(c);
  run([&] { s3->delete_s3_object(id, bucket, key); });
  return "null";
}

std::string s3_delete_objects(CommandContext& c) {
  const auto r = c.arg<models::S3DeleteRequest>("request");
  auto s3 = registry(c);
  // Unlike the delete of a single object, this one has a result of its own, which becomes the
  // answer.
  return json::write(run([&] { return s3->delete_s3_objects(r.connection_id, r.bucket, r.keys); }));
}

std::string s3_copy_object(CommandContext& c) {
  const auto r = c.arg<models::S3CopyRequest>("request");
  auto s3 = registry(c);
  run([&] {
    // Source comes before destination, and bucket before key. All of them are passed by position,
    // so a swapped pair would copy the wrong way without a compile error.
    s3->copy_s3_object(r.connection_id, r.source_bucket, r.source_key, r.dest_bucket, r.dest_key);
  });
  return "null";
}

std::string s3_move_object(CommandContext& c) {
  const auto r = c.arg<models::S3MoveRequest>("request");
  auto s3 = registry(c);
  run([&] {
    // The argument order is that of the copy above; here a swap would also affect which object is
    // taken away.
    s3->move_s3_object(r.connection_id, r.source_bucket, r.source_key, r.dest_bucket, r.dest_key);
  });
  return "null";
}

std::string s3_create_folder(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  const auto folder = c.arg<std::string>("folderPath");
  auto s3 = registry(c);
  // S3 stores keys, not directories, so a folder exists there only as part of a key.
  run([&] { s3->create_s3_folder(id, bucket, folder); });
  return "null";
}

std::string s3_get_object_metadata(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  const auto key = c.arg<std::string>("key");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->get_s3_object_metadata(id, bucket, key); }));
}

// ---- search, files and statistics ------------------------------------------------------------

std::string s3_search_objects(CommandContext& c) {
  const auto r = c.arg<models::S3SearchRequest>("request");
  auto s3 = registry(c);
  return json::write(run(
      [&] { return s3->search_s3_objects(r.connection_id, r.bucket, r.search_term, r.prefix); }));
}

// Refuses a file the core keeps to itself; what else the system says of it the upload reports.
void guard_upload_source(const std::string& path) {
  try {
    // Called only for the exceptions it may throw; its result is dropped, and the upload gets the
    // path, not an opened file.
    paths::open_guarded(path, UINT64_MAX);
  } catch (const paths::ReadRefused& e) {
    throw CommandError(fmt::format("Failed to read file: {}", e.what()));
  } catch (const std::system_error&) {
    // The upload reports what the system says of the file.
  }
}

// An upload the page sends a part at a time (its "phase"): "begin" with the object's `size`
// answers {"uploadId","partSize","parts"}; "part" with `uploadId`, `part` (from 1) and the
// part's `filePath` answers {"stored": bytes} once the store holds them; "finish" with
// `uploadId` makes the object (null); "abort" with `uploadId` ends the upload without one and
// answers {"aborted": true}, or {"aborted": false} when the object was made already.
std::string page_upload_phase(CommandContext& c, std::string_view phase) {
  auto s3 = registry(c);
  // Each phase is a separate command call, and only the upload id ties them together. The object's
  // bucket, key, size and type are therefore read in "begin" alone.
  if (phase == "begin") {
    const auto id = c.arg<std::string>("connectionId");
    const auto bucket = c.arg<std::string>("bucket");
    const auto key = c.arg<std::string>("key");
    const auto size = c.arg<std::uint64_t>("size");
    const auto type = c.opt<std::string>("contentType");
    const auto begun = run([&] { return s3->begin_page_upload(id, bucket, key, size, type); });
    // Doubled braces are fmt's way to write a literal one. The id is put between the quotes as it
    // is, so it must stay free of quotes and backslashes. An id of u1 with a part size of 100 and
    // 3 parts gives {"uploadId":"u1","partSize":100,"parts":3}.
    return fmt::format(R"({{"uploadId":"{}","partSize":{},"parts":{}}})", begun.id, begun.part_size,
                       begun.parts);
  }
  // Every phase but "begin" names its upload by this id, so an unknown phase is refused only after
  // the id has been read.
  const auto upload = c.arg<std::string>("uploadId");
  if (phase == "part") {
    const auto number = c.arg<std::uint64_t>("part");
    const auto path = path_arg(c, "filePath");
    // The check is repeated for each part, because each call brings a path of its own.
    guard_upload_source(path);
    const auto stored =
        run([&] { return s3->upload_page_part(upload, static_cast<std::size_t>(number), path); });
    return fmt::format(R"({{"stored":{}}})", stored);
  }
  if (phase == "finish") {
    run([&] { s3->finish_page_upload(upload); });
    return "null";
  }
  if (phase == "abort") {
    const bool aborted = run([&] { return s3->abort_page_upload(upload); });
    return aborted ? R"({"aborted":true})" : R"({"aborted":false})";
  }
  // The phase is the caller's text, so it goes through cut_record before it is put into the
  // message.
  throw CommandError(
      fmt::format("invalid args `phase` for command `s3_upload_file`: unknown "
                  "phase `{}`",
                  log::cut_record(phase)));
}

std::string s3_upload_file(CommandContext& c) {
  // A given phase alone selects the upload in parts. This is decided before the arguments of a
  // whole-file upload are read, because most phases do not carry them.
  if (const auto phase = c.opt<std::string>("phase")) return page_upload_phase(c, *phase);
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  const auto key = c.arg<std::string>("key");
  const auto path = path_arg(c, "filePath");
  const auto type = c.opt<std::string>("contentType");
  // Runs before the source is chosen, so the path is checked even when a body from the channel
  // takes the file's place.
  guard_upload_source(path);
  // The body the channel still receives for this very call, when it carries one; else the
  // file at the path, as it is.
  database::UploadSource source = database::NamedFile{path};
  if (const auto* body = c.growing_body()) source = *body;
  auto s3 = registry(c);
  run([&] { s3->upload_s3_file(id, bucket, key, source, type); });
  return "null";
}

std::string s3_download_file(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  const auto key = c.arg<std::string>("key");
  const auto path = path_arg(c, "savePath");
  // The target is checked before the registry is asked for anything, so a refused path starts no
  // download.
  refuse_protected_target(path, "Failed to save file: ");
  auto s3 = registry(c);
  run([&] { s3->download_s3_file(id, bucket, key, path); });
  return "null";
}

std::string s3_get_bucket_stats(CommandContext& c) {
  const auto id = c.arg<std::string>("connectionId");
  const auto bucket = c.arg<std::string>("bucket");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->get_s3_bucket_stats(id, bucket); }));
}

// ---- tags, access lists and policies ---------------------------------------------------------

std::string s3_get_object_tagging(CommandContext& c) {
  const auto r = c.arg<models::S3GetTaggingRequest>("request");
  auto s3 = registry(c);
  return json::write(
      run([&] { return s3->get_s3_object_tagging(r.connection_id, r.bucket, r.key); }));
}

std::string s3_put_object_tagging(CommandContext& c) {
  const auto r = c.arg<models::S3TaggingRequest>("request");
  auto s3 = registry(c);
  // In S3, putting tags replaces the object's whole tag set, so the request must also name the
  // tags that are to stay.
  run([&] { s3->put_s3_object_tagging(r.connection_id, r.bucket, r.key, r.tags); });
  return "null";
}

std::string s3_get_object_acl(CommandContext& c) {
  const auto r = c.arg<models::S3GetObjectAclRequest>("request");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->get_s3_object_acl(r.connection_id, r.bucket, r.key); }));
}

std::string s3_put_object_acl(CommandContext& c) {
  const auto r = c.arg<models::S3AclRequest>("request");
  auto s3 = registry(c);
  run([&] { s3->put_s3_object_acl(r.connection_id, r.bucket, r.key, r.acl); });
  return "null";
}

std::string s3_get_bucket_acl(CommandContext& c) {
  const auto r = c.arg<models::S3GetBucketAclRequest>("request");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->get_s3_bucket_acl(r.connection_id, r.bucket); }));
}

std::string s3_put_bucket_acl(CommandContext& c) {
  const auto r = c.arg<models::S3BucketAclRequest>("request");
  auto s3 = registry(c);
  run([&] { s3->put_s3_bucket_acl(r.connection_id, r.bucket, r.acl); });
  return "null";
}

std::string s3_get_bucket_policy(CommandContext& c) {
  // The request type of the bucket's access list serves here too, since a policy is also found by
  // connection and bucket alone.
  const auto r = c.arg<models::S3GetBucketAclRequest>("request");
  auto s3 = registry(c);
  return json::write(run([&] { return s3->get_s3_bucket_policy(r.connection_id, r.bucket); }));
}

std::string s3_put_bucket_policy(CommandContext& c) {
  const auto r = c.arg<models::S3BucketAclRequest>("request");
  auto s3 = registry(c);
  // The request type is shared with the access-list command, so its acl field carries the policy
  // here. In S3 a put replaces the bucket's whole policy and does not add to it.
  run([&] { s3->put_s3_bucket_policy(r.connection_id, r.bucket, r.acl); });
  return "null";
}

std::string s3_generate_presigned_url(CommandContext& c) {
  const auto r = c.arg<models::S3PresignedUrlRequest>("request");
  auto s3 = registry(c);
  return json::write(run([&] {
    // A presigned link carries its signature in itself, so whoever holds it can use it until it
    // expires. The time is in seconds: 900 gives a quarter of an hour.
    return s3->generate_presigned_url(r.connection_id, r.bucket, r.key, r.operation,
                                      r.expires_in_seconds);
  }));
}

}  // namespace

// The names on the left are what callers send. A handler missing from this table cannot be reached
// from outside, as all of them are private to this file.
std::vector<app::CommandRow> s3_commands() {
  return {
      {"s3_connect", s3_connect},
      {"s3_test_connection", s3_test_connection},
      {"s3_disconnect", s3_disconnect},
      {"s3_list_buckets", s3_list_buckets},
      {"s3_create_bucket", s3_create_bucket},
      {"s3_delete_bucket", s3_delete_bucket},
      {"s3_list_objects", s3_list_objects},
      {"s3_upload_object", s3_upload_object},
      {"s3_download_object", s3_download_object},
      {"s3_delete_object", s3_delete_object},
      {"s3_delete_objects", s3_delete_objects},
      {"s3_copy_object", s3_copy_object},
      {"s3_move_object", s3_move_object},
      {"s3_create_folder", s3_create_folder},
      {"s3_get_object_metadata", s3_get_object_metadata},
      {"s3_search_objects", s3_search_objects},
      {"s3_upload_file", s3_upload_file},
      {"s3_download_file", s3_download_file},
      {"s3_get_bucket_stats", s3_get_bucket_stats},
      {"s3_get_object_tagging", s3_get_object_tagging},
      {"s3_put_object_tagging", s3_put_object_tagging},
      {"s3_get_object_acl", s3_get_object_acl},
      {"s3_put_object_acl", s3_put_object_acl},
      {"s3_get_bucket_acl", s3_get_bucket_acl},
      {"s3_put_bucket_acl", s3_put_bucket_acl},
      {"s3_get_bucket_policy", s3_get_bucket_policy},
      {"s3_put_bucket_policy", s3_put_bucket_policy},
      {"s3_generate_presigned_url", s3_generate_presigned_url},
  };
}

}  // namespace quorvanta::commands
