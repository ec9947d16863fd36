/*
 * Carries out object-store work for connections registered by id: listings, transfers, copies,
 * access levels and presigned URLs. A method looks up the id's shared client and runs its store
 * calls through request() or request_or(), which turn store failures into S3OperationError. Walks
 * over a whole bucket page through list_s3_objects, with next_token deciding when to stop. Large
 * bodies go up as multipart uploads, either from worker threads following a growing file or one
 * part per call from a page. A page upload runs from begin through its parts, in any order, to
 * finish or abort, its state kept in a locked map.
 */
#include "database/s3/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/fd.hpp"
#include "utils/growing_file.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

QLOG_TARGET(quorvanta::log_modules::kS3Client);

namespace quorvanta::database {
namespace {

using s3::S3Error;

// One week: 7 * 86,400 seconds.
constexpr std::uint64_t kMaxPresignSeconds = 604800;
constexpr std::int32_t kPageSize = 1000;
constexpr std::size_t kWriteBatch = 1 << 20;
// A file that is still being written goes up in parts of this size, as each is whole (more
// once the object would need over 10,000 parts), several on the wire at once.
constexpr std::uint64_t kPartSize = 8ull << 20;
constexpr std::uint64_t kMaxParts = 10000;
constexpr unsigned kPartsAtOnce = 8;

struct MediaType {
  std::string_view extension;
  std::string_view type;
};
// guess_content_type searches this table by bisection, so its entries must stay sorted by
// extension in byte order and be written in lower case; an entry out of place may never be found.
constexpr MediaType kMediaTypes[] = {
#include "database/s3/media_types.inc"
};

// Since it never returns, functions with a result can end a branch with this call and need no
// return after it.
[[noreturn]] void fail(std::string text) {
  throw S3OperationError(std::move(text));
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// What a log line may show of an endpoint: no user information.
std::string loggable(std::string_view url) {
  // Only the part before the first "/", "?" or "#" is searched, and the last "@" in it counts, so
  // a password holding an "@" is hidden whole. For example me:pw@store/a@b becomes ***@store/a@b.
  const std::size_t start = url.find("://");
  const std::size_t from = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", from);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  return std::string(url.substr(0, from)) + "***" + std::string(url.substr(at));
}

// The text of a failure: its kind's text, and for a refusal of the store its error code, its
// message and the HTTP status, so that the user sees the store's reason.
std::string failure_text(std::string_view text, const S3Error& e) {
  if (e.kind() != S3Error::Kind::Service || e.detail().empty()) return std::string(text);
  return fmt::format("{}: {}", text, e.detail());
}

// Runs one store request; a failure answers its kind's text, with the store's reason.
template <typename Fn>
auto request(Fn&& fn) {
  // The result of fn is passed on as it is, so calls with and without a result share this helper.
  // Only S3Error is caught; exceptions of unrelated types leave unchanged, which upload_growing
  // relies on when it rethrows a stored failure through here.
  try {
    return fn();
  } catch (const S3Error& e) {
    if (e.kind() != S3Error::Kind::TooLarge)
      QLOG_DEBUG("S3 request failed: {} ({})", e.what(), e.detail());
    fail(failure_text(e.what(), e));
  }
}

// Runs one store request; any failure answers the context text, with the store's reason.
template <typename Fn>
auto request_or(const char* context, Fn&& fn) {
  try {
    return fn();
  } catch (const S3Error& e) {
    QLOG_DEBUG("{}: {} ({})", context, e.what(), e.detail());
    fail(failure_text(context, e));
  }
}

// A key the store would refuse, named before anything is sent: a key is at most 1,024 bytes.
void check_key_length(std::string_view key) {
  constexpr std::size_t kMaxKeyBytes = 1024;
  if (key.size() > kMaxKeyBytes)
    fail(fmt::format("Object key too long: {} bytes of UTF-8, at most {}", key.size(),
                     kMaxKeyBytes));
}

// Trailing slashes go first, so a folder key still gets a name: "docs/2024/" gives "2024" and
// "a.txt" gives itself. A key made of slashes alone gives an empty name.
std::string name_of_key(std::string_view key) {
  if (key.ends_with('/')) {
    while (key.ends_with('/')) key.remove_suffix(1);
  }
  const std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

models::S3Object object_of(const s3::ObjectEntry& entry) {
  models::S3Object object;
  object.key = entry.key.value_or("");
  object.is_directory = !object.key.empty() && object.key.back() == '/';
  object.name = name_of_key(object.key);
  object.size = entry.size.value_or(0);
  std::optional<time::Timestamp> modified;
  if (entry.last_modified) modified = s3::parse_listing_time(*entry.last_modified);
  object.last_modified = modified.value_or(time::now());
  object.etag = entry.etag;
  object.storage_class = entry.storage_class;
  return object;
}

// The next token of a page that continues; a truncated page without a new token ends the walk.
std::optional<std::string> next_token(const models::S3ObjectPage& page,
                                      const std::optional<std::string>& current) {
  if (!page.is_truncated) return std::nullopt;
  // Asking again with the same token would fetch the same page and keep the callers' loops running
  // for good, so a repeated token is an error. On the first page `current` is unset and cannot
  // equal a returned token.
  if (!page.next_continuation_token || page.next_continuation_token->empty() ||
      page.next_continuation_token == current)
    fail("response error: a truncated listing page carries no new continuation token");
  return page.next_continuation_token;
}

std::string absolute_or_fail(const std::string& path, const char* context) {
  if (path.empty() || path.front() != '/')
    fail(fmt::format("{}: the path must be absolute: {}", context, text::quote_path(path)));
  return path;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The flags a grant list sets.
struct AclFlags {
  bool all_full = false;
  bool all_write = false;
  bool all_read = false;
  bool authenticated_read = false;
  bool all_any = false;            // any permission to AllUsers
  bool authenticated_any = false;  // any permission to AuthenticatedUsers
};

std::string shown(const std::optional<std::string>& value) {
  return value ? *value : "(none)";
}

bool action_matches(std::string_view pattern, std::string_view action) {
  // IAM action names compare without regard to case; "*" matches any run, "?" one character.
  std::size_t p = 0, a = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  while (a < action.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], action[a]))) {
      ++p;
      ++a;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Only the latest star is remembered. It first stands for an empty run, and `mark` notes
      // where in the action that run begins.
      star = p++;
      mark = a;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes in one more character and matching restarts just behind it.
      // With "s3:*Object" against "s3:GetObject" it grows over "G", "Ge" and "Get", after which
      // the rest fits.
      p = star + 1;
      a = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the action is used up, anything but stars left in the pattern means no match:
  // "s3:GetObjectAcl" does not match "s3:GetObject", because "Acl" remains.
  return p == pattern.size();
}

bool is_star(const boost::json::value& v) {
  return v.is_string() && v.get_string() == "*";
}

// Three spellings mean everyone: "*", {"AWS": "*"} and {"AWS": [...]} with "*" among the items. A
// principal naming particular accounts is not public, nor is a statement without one.
bool public_principal(const boost::json::value* principal) {
  if (principal == nullptr) return false;
  if (is_star(*principal)) return true;
  const auto* object = principal->if_object();
  if (object == nullptr) return false;
  const boost::json::value* aws = object->if_contains("AWS");
  if (aws == nullptr) return false;
  if (is_star(*aws)) return true;
  if (const auto* list = aws->if_array()) return std::any_of(list->begin(), list->end(), is_star);
  return false;
}

// A policy may write its actions as one string or as a list; both come out as a list here. Items
// that are not strings are skipped, and a missing member gives an empty list.
std::vector<std::string> texts_of(const boost::json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_string()) out.emplace_back(v->get_string());
  if (const auto* list = v->if_array())
    for (const auto& item : *list)
      if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

std::optional<std::string> s3_endpoint_url(const models::S3ConnectionConfig& config) {
  if (!config.endpoint) return std::nullopt;
  const std::string& endpoint = *config.endpoint;
  if (istarts_with(endpoint, "http://") || istarts_with(endpoint, "https://")) return endpoint;
  return (config.use_ssl ? "https://" : "http://") + endpoint;
}

std::optional<std::string> guess_content_type(std::string_view path) {
  // The last segment, trailing "/" and "." segments ignored; ".." or none gives no name.
  std::string_view name;
  // Segments are taken from the end, so "a/b.TXT/." skips the "." and yields "b.TXT", while "a/.."
  // ends without a type.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view segment =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    name = segment;
    break;
  }
  if (name.empty()) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file and not an extension, so ".profile" has no type. Only
  // the text after the last dot counts: "x.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !text::is_valid_utf8(extension)) return std::nullopt;
  std::string lowered(extension);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  const auto* end = std::end(kMediaTypes);
  // The bisection finds the first extension not below the wanted one, which may be a different
  // one; hence the equality test after it.
  const auto* it = std::lower_bound(
      std::begin(kMediaTypes), end, lowered,
      [](const MediaType& m, const std::string& key) { return m.extension < key; });
  if (it == end || it->extension != lowered) return std::nullopt;
  return std::string(it->type);
}

std::string canned_acl_from_grants(const std::vector<s3::Grant>& grants, std::string_view subject) {
  QLOG_DEBUG("{} ACL grants count: {}", subject, grants.size());
  AclFlags flags;
  for (const auto& grant : grants) {
    if (!grant.has_grantee) continue;
    QLOG_DEBUG("Grant - Type: {}, URI: {}, ID: {}, DisplayName: {}, Permission: {}",
               shown(grant.type), shown(grant.uri), shown(grant.id), shown(grant.display_name),
               shown(grant.permission));
    // A grant to a single user carries an id and no group URI. It does not open the resource to a
    // group and leaves the flags alone.
    if (!grant.uri || !grant.permission) continue;
    const std::string& p = *grant.permission;
    // The groups are known by a part of their URI. Each grant is looked at separately, so READ and
    // WRITE given to AllUsers in two grants add up.
    if (grant.uri->find("AllUsers") != std::string::npos) {
      flags.all_any = true;
      if (p == "FULL_CONTROL")
        flags.all_full = true;
      else if (p == "WRITE")
        flags.all_write = true;
      else if (p == "READ")
        flags.all_read = true;
    }
    if (grant.uri->find("AuthenticatedUsers") != std::string::npos) {
      flags.authenticated_any = true;
      if (p == "READ") flags.authenticated_read = true;
    }
  }
  std::string result;
  // The order of the tests matters, as the first that holds gives the answer. READ plus WRITE for
  // AllUsers is "public-read-write" and READ alone "public-read"; a lone READ_ACP sets only
  // all_any and reaches "public-read" further down.
  if ((flags.all_write && flags.all_read) || flags.all_full)
    result = "public-read-write";
  else if (flags.all_read)
    result = "public-read";
  else if (flags.authenticated_read)
    result = "authenticated-read";
  // Other grants to the two groups still open the resource: never "private" while one exists.
  else if (flags.all_write)
    result = "public-read-write";
  else if (flags.all_any)
    result = "public-read";
  else if (flags.authenticated_any)
    result = "authenticated-read";
  else
    result = "private";
  QLOG_DEBUG("{} ACL result: {}", subject, result);
  return result;
}

// Any other name, an empty or misspelled one included, becomes "private", so a bad value from the
// caller never widens access.
std::string_view canned_acl_from_name(std::string_view acl) {
  if (acl == "public-read" || acl == "public-read-write" || acl == "authenticated-read") return acl;
  return "private";
}

// Boils a policy down to one of three levels by looking for Allow statements whose principal is
// everyone. Text that does not parse, or has no such statement, gives "private". It reads back the
// levels that public_policy_document writes.
std::string access_level_from_policy(std::string_view policy) {
  boost::json::value document;
  try {
    document = json::parse_value(policy);
  } catch (const std::exception&) {
    return "private";
  }
  const auto* object = document.if_object();
  const boost::json::value* statements = object ? object->if_contains("Statement") : nullptr;
  std::vector<const boost::json::object*> list;
  // The standard allows a single statement object in place of a list. The collected pointers refer
  // into `document`, which therefore has to outlive `list`.
  if (statements && statements->is_object()) list.push_back(&statements->get_object());
  if (statements && statements->is_array())
    for (const auto& s : statements->get_array())
      if (s.is_object()) list.push_back(&s.get_object());

  bool read = false;
  bool write = false;
  for (const auto* statement : list) {
    const boost::json::value* effect = statement->if_contains("Effect");
    if (!effect || !effect->is_string() || effect->get_string() != "Allow") continue;
    if (!public_principal(statement->if_contains("Principal"))) continue;
    for (const auto& action : texts_of(statement->if_contains("Action"))) {
      // The flags gather over all statements and actions, so reading may be granted in one and
      // writing in another. "s3:*" sets both flags at once, "s3:Get*" only the first.
      read = read || action_matches(action, "s3:GetObject");
      write = write || action_matches(action, "s3:PutObject") ||
              action_matches(action, "s3:DeleteObject");
    }
  }
  if (read && write) return "public-read-write";
  if (read) return "public-read";
  return "private";
}

std::string public_policy_document(const std::string& bucket, std::string_view level) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("Version");
  w.string("2012-10-17");
  w.key("Statement");
  w.begin_array();
  w.begin_object();
  w.key("Effect");
  w.string("Allow");
  w.key("Principal");
  w.begin_object();
  w.key("AWS");
  w.begin_array();
  w.string("*");
  w.end_array();
  w.end_object();
  w.key("Action");
  w.begin_array();
  w.string("s3:GetObject");
  // Any other level gets reading alone; put_s3_bucket_policy has turned away unknown levels before
  // calling.
  if (level == "public-read-write") {
    w.string("s3:PutObject");
    w.string("s3:DeleteObject");
  }
  w.end_array();
  w.key("Resource");
  w.begin_array();
  w.string("arn:aws:s3:::" + bucket + "/*");
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return std::move(w).str();
}

// ---- the registry -----------------------------------------------------------------------------

void S3ClientManager::create_s3_client(const std::string& id,
                                       const models::S3ConnectionConfig& config) {
  s3::Credentials credentials{config.access_key, config.secret_key, config.session_token};
  const std::string region = config.region.value_or("us-east-1");
  const std::optional<std::string> url = s3_endpoint_url(config);
  if (url) {
    if (url == config.endpoint)
      QLOG_DEBUG("使用已包含协议的端点: {}", loggable(*url));
    else
      QLOG_DEBUG("构建端点URL: {} (use_ssl: {})", loggable(*url), config.use_ssl);
    QLOG_INFO("设置S3端点: {}", loggable(*url));
  }
  // The client is built before the locks are taken, so other connections are not held up, and a
  // constructor that throws leaves the earlier registration in place.
  auto client = std::make_shared<s3::S3RestClient>(std::move(credentials), region, url,
                                                   config.path_style, limits_);
  std::shared_ptr<s3::S3RestClient> replaced;
  {
    // Both maps change under both locks, so a client and its settings always belong together. The
    // locks are taken in the order clients, then settings, as in remove_s3_client; the reverse
    // order in one of them could deadlock.
    utils::LockGuard clients(clients_mutex_);
    utils::LockGuard settings(settings_mutex_);
    auto& slot = clients_[id];
    // The replaced client is moved out and released only after the locks are gone. Requests still
    // using it hold their own reference and finish on it.
    replaced = std::move(slot);
    slot = std::move(client);
    settings_[id] = config;
  }
}

std::shared_ptr<s3::S3RestClient> S3ClientManager::get_s3_client(const std::string& id) const {
  utils::SharedLock lock(clients_mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) fail(fmt::format("S3 client not found: {}", id));
  // The caller gets shared ownership, so the lock covers only the lookup, and a client removed or
  // replaced meanwhile lives until the running request ends.
  return it->second;
}

models::S3ConnectionConfig S3ClientManager::get_s3_config(const std::string& id) const {
  utils::SharedLock lock(settings_mutex_);
  auto it = settings_.find(id);
  if (it == settings_.end()) fail(fmt::format("S3 config not found: {}", id));
  return it->second;
}

void S3ClientManager::remove_s3_client(const std::string& id) {
  // Declared before the guards and so destroyed after them: if this is the last reference, the
  // client is torn down with both locks released. An unknown id is no error.
  std::shared_ptr<s3::S3RestClient> removed;
  utils::LockGuard clients(clients_mutex_);
  utils::LockGuard settings(settings_mutex_);
  if (auto it = clients_.find(id); it != clients_.end()) {
    removed = std::move(it->second);
    clients_.erase(it);
  }
  settings_.erase(id);
}

// ---- buckets and objects ----------------------------------------------------------------------

std::vector<models::S3BucketInfo> S3ClientManager::list_s3_buckets(const std::string& id) const {
  auto client = get_s3_client(id);
  const auto entries = request([&] { return client->list_buckets(std::nullopt); });
  std::vector<models::S3BucketInfo> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    models::S3BucketInfo bucket;
    bucket.name = entry.name.value_or("");
    if (entry.creation_date)
      bucket.creation_date = s3::parse_listing_time(*entry.creation_date).value_or(time::now());
    out.push_back(std::move(bucket));
  }
  return out;
}

models::S3ObjectPage S3ClientManager::list_s3_objects(
    const std::string& id, const std::string& bucket, const std::optional<std::string>& prefix,
    const std::optional<std::string>& delimiter, std::optional<std::int32_t> max_keys,
    const std::optional<std::string>& continuation_token) const {
  auto client = get_s3_client(id);
  const s3::ListObjectsAnswer answer = request([&] {
    return client->list_objects(bucket, {prefix, delimiter, max_keys, continuation_token});
  });
  models::S3ObjectPage page;
  page.objects.reserve(answer.contents.size());
  for (const auto& entry : answer.contents) page.objects.push_back(object_of(entry));
  page.common_prefixes = answer.common_prefixes;
  page.is_truncated = answer.is_truncated.value_or(false);
  page.next_continuation_token = answer.next_continuation_token;
  page.key_count = answer.key_count.value_or(0);
  return page;
}

void S3ClientManager::upload_s3_object(const std::string& id, const std::string& bucket,
                                       const std::string& key, std::string content,
                                       const std::optional<std::string>& content_type) const {
  check_key_length(key);
  auto client = get_s3_client(id);
  // A type given by the caller wins; otherwise the key's extension decides, and the type stays
  // unset when that is unknown.
  const std::optional<std::string> type = content_type ? content_type : guess_content_type(key);
  s3::Body body;
  body.bytes = std::move(content);
  request([&] { client->put_object(bucket, key, std::move(body), type); });
}

std::string S3ClientManager::download_s3_object(const std::string& id, const std::string& bucket,
                                                const std::string& key) const {
  auto client = get_s3_client(id);
  s3::DownloadSink sink;
  // The whole object is returned in memory, so its size is capped here. download_s3_file hands its
  // pieces on to disk and sets no cap.
  sink.max_size = kMaxInMemoryObject;
  return request([&] { return client->get_object(bucket, key, sink); });
}

void S3ClientManager::delete_s3_object(const std::string& id, const std::string& bucket,
                                       const std::string& key) const {
  auto client = get_s3_client(id);
  request([&] { client->delete_object(bucket, key); });
}

void S3ClientManager::copy_s3_object(const std::string& id, const std::string& source_bucket,
                                     const std::string& source_key, const std::string& dest_bucket,
                                     const std::string& dest_key) const {
  auto client = get_s3_client(id);
  // A "." or ".." segment would be resolved away on the way to the store, so the object would
  // land under another key, or outside the bucket, than the one asked for.
  std::string_view rest = dest_key;
  while (true) {
    // Only whole segments count: "a/../b" is refused at its second segment, while "a/..b" passes.
    // With no slash left, substr takes the rest, so the last segment is checked too.
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..")
      fail(fmt::format("Invalid destination key: {} (a key has no \".\" or \"..\" segment)",
                       text::debug_quote(dest_key)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  check_key_length(dest_key);
  request([&] { client->copy_object(source_bucket, source_key, dest_bucket, dest_key); });
}

void S3ClientManager::test_s3_connection(const std::string& id) const {
  auto client = get_s3_client(id);
  // The user's text of an authentication failure, when the failure shows one.
  const auto classify = [](const S3Error& e) -> std::optional<std::string> {
    const std::string& d = e.detail();
    const auto has = [&](std::string_view word) { return d.find(word) != std::string::npos; };
    const bool service = e.kind() == S3Error::Kind::Service;
    // These two codes are tested before the status, because a store commonly sends them with a 403
    // as well, and the general text about missing permission would then hide the wrong key.
    if (has("InvalidAccessKeyId") || has("SignatureDoesNotMatch"))
      return "认证失败: Access Key 或 Secret Key 错误";
    // A 403 counts as the store's status only: a port number in a transport text does not.
    if (has("AccessDenied") || (service && e.status() == 403)) return "认证失败: 没有权限访问";
    if (has("credential") || has("Credential")) return "认证失败: 凭证配置错误";
    return std::nullopt;
  };
  try {
    // The first try asks for a single bucket to keep the answer small. If it fails for a reason
    // other than authentication, the second try repeats the call without the limit, for stores
    // that do not take that parameter.
    client->list_buckets(1);
    QLOG_INFO("S3 connection test successful (with max_buckets)");
    return;
  } catch (const S3Error& e) {
    QLOG_DEBUG("S3 connection test with max_buckets failed: {}, trying without max_buckets",
               e.what());
    // An authentication failure would only repeat itself, so it ends the test here without a
    // second request.
    if (auto text = classify(e)) fail(*text);
  }
  try {
    client->list_buckets(std::nullopt);
    QLOG_INFO("S3 connection test successful (without max_buckets)");
  } catch (const S3Error& e) {
    QLOG_ERROR("S3 connection test failed: {}", e.what());
    if (auto text = classify(e)) fail(*text);
    fail(fmt::format("连接测试失败: {}", failure_text(e.what(), e)));
  }
}

void S3ClientManager::create_s3_bucket(const std::string& id, const std::string& bucket,
                                       const std::optional<std::string>& region) const {
  auto client = get_s3_client(id);
  std::optional<std::string> location;
  // S3 treats "us-east-1" as the default location and does not accept it as an explicit
  // constraint, so it is sent as no location; "eu-west-1", say, is passed on.
  if (region && *region != "us-east-1") location = region;
  request([&] { client->create_bucket(bucket, location); });
}

void S3ClientManager::delete_s3_bucket(const std::string& id, const std::string& bucket) const {
  auto client = get_s3_client(id);
  // A store refuses to delete a bucket that still holds objects, so it is emptied first. If that
  // fails part-way, the exception keeps the bucket, but the objects already deleted are gone.
  delete_all_s3_objects(id, bucket);
  request([&] { client->delete_bucket(bucket); });
}

void S3ClientManager::delete_all_s3_objects(const std::string& id,
                                            const std::string& bucket) const {
  auto client = get_s3_client(id);
  std::optional<std::string> token;
  for (;;) {
    const models::S3ObjectPage page =
        list_s3_objects(id, bucket, std::nullopt, std::nullopt, kPageSize, token);
    for (const auto& object : page.objects) {
      // object_of gives an entry without a key the empty key, which names no object and must not
      // be sent as a delete.
      if (object.key.empty()) continue;
      request([&] { client->delete_object(bucket, object.key); });
    }
    token = next_token(page, token);
    if (!token) return;
  }
}

std::vector<std::string> S3ClientManager::delete_s3_objects(
    const std::string& id, const std::string& bucket, const std::vector<std::string>& keys) const {
  auto client = get_s3_client(id);
  const s3::DeleteAnswer answer = request([&] { return client->delete_objects(bucket, keys); });
  // The store can refuse some keys and delete the others in the same call. Then this throws
  // although part of the work is done: with 5 keys and 2 refusals the text says "2 of 5 objects
  // not deleted (deleted: 3)" and lists the reason for each.
  if (!answer.errors.empty()) {
    std::vector<std::string> refused;
    for (const auto& e : answer.errors)
      refused.push_back(fmt::format("{} ({}: {})", e.key, e.code, e.message));
    fail(fmt::format("{} of {} objects not deleted (deleted: {}): {}", answer.errors.size(),
                     keys.size(), answer.deleted.size(), fmt::join(refused, "; ")));
  }
  return answer.deleted;
}

void S3ClientManager::move_s3_object(const std::string& id, const std::string& source_bucket,
                                     const std::string& source_key, const std::string& dest_bucket,
                                     const std::string& dest_key) const {
  // The result is not needed; the lookup only makes an unknown id the first error to be reported.
  get_s3_client(id);
  // Copying an object onto itself and then deleting the source would destroy the only copy.
  if (source_bucket == dest_bucket && source_key == dest_key)
    fail(fmt::format("Cannot move an object onto itself: {}/{}", source_bucket, source_key));
  // The copy must succeed before the source is deleted, since a failure throws and skips the
  // delete. If the delete itself fails, the object exists in both places.
  copy_s3_object(id, source_bucket, source_key, dest_bucket, dest_key);
  delete_s3_object(id, source_bucket, source_key);
}

void S3ClientManager::create_s3_folder(const std::string& id, const std::string& bucket,
                                       const std::string& folder_path) const {
  auto client = get_s3_client(id);
  // A folder is an empty object whose key ends in one added slash: "docs" becomes "docs/", and
  // "docs/" stays as it is.
  const std::string key =
      !folder_path.empty() && folder_path.back() == '/' ? folder_path : folder_path + "/";
  check_key_length(key);
  request([&] { client->put_object(bucket, key, s3::Body{}, std::nullopt); });
}

std::map<std::string, std::string> S3ClientManager::get_s3_object_metadata(
    const std::string& id, const std::string& bucket, const std::string& key) const {
  auto client = get_s3_client(id);
  const s3::ObjectHead head = request([&] { return client->head_object(bucket, key); });
  std::map<std::string, std::string> out;
  if (head.content_type) out["ContentType"] = *head.content_type;
  if (head.content_length) out["ContentLength"] = std::to_string(*head.content_length);
  if (head.etag) out["ETag"] = *head.etag;
  if (head.last_modified) out["LastModified"] = time::format_rfc3339(*head.last_modified);
  if (head.storage_class) out["StorageClass"] = *head.storage_class;
  return out;
}

std::vector<models::S3Object> S3ClientManager::search_s3_objects(
    const std::string& id, const std::string& bucket, const std::string& term,
    const std::optional<std::string>& prefix) const {
  const std::string lowered = text::to_lower(term);
  std::vector<models::S3Object> found;
  std::optional<std::string> token;
  for (;;) {
    // No delimiter is given, so objects at every depth below the prefix are listed. The store does
    // no matching itself; the walk reads all pages, however few objects match.
    models::S3ObjectPage page = list_s3_objects(id, bucket, prefix, std::nullopt, kPageSize, token);
    for (auto& object : page.objects) {
      // Both sides are lower-cased for the comparison. An empty term is found in every string, so
      // it returns all objects of the listing.
      if (text::to_lower(object.name).find(lowered) != std::string::npos ||
          text::to_lower(object.key).find(lowered) != std::string::npos)
        found.push_back(std::move(object));
    }
    token = next_token(page, token);
    if (!token) return found;
  }
}

namespace {

// The SHA-256 (hex) of `length` bytes of the open file from `offset`.
std::string digest_of(int fd, std::uint64_t offset, std::uint64_t length) {
  s3::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    // pread takes its own offset and leaves the file position alone, which lets several workers
    // hash different parts through one descriptor.
    const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(length, buffer.size()),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fmt::format("Failed to read file: {}", errno_text(errno)));
    // The caller promised `length` bytes. End of file before that means the file shrank, and
    // without this check the loop would never end.
    if (n == 0) fail("Failed to read file: it ended early");
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return digest.hex_digest();
}

// Uploads the file a writer is still filling as a multipart upload: each part goes as soon as
// its bytes are in the file, while later ones still arrive. A writer that gives up, or a part
// the store refuses, aborts the upload, which leaves no object.
void upload_growing(s3::S3RestClient& client, const std::string& bucket, const std::string& key,
                    const std::string& path, utils::GrowingFile& growing,
                    const std::optional<std::string>& type) {
  const std::uint64_t size = growing.size();
  // Both divisions round up. A 20 MiB file keeps 8 MiB parts and needs 3, the last holding 4 MiB.
  // At 100 GiB, 8 MiB parts would exceed the limit, so the part grows to 10,737,419 bytes and the
  // count is exactly 10,000.
  const std::uint64_t part = std::max(kPartSize, (size + kMaxParts - 1) / kMaxParts);
  const std::size_t count = static_cast<std::size_t>((size + part - 1) / part);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("Failed to read file: {}", errno_text(errno)));
  const utils::Fd closer(fd);

  const std::string id = request([&] { return client.create_multipart_upload(bucket, key, type); });
  // Sized once for all parts and never resized, so each worker can write the slot of its own part
  // without a lock.
  std::vector<std::string> etags(count);
  std::atomic<std::size_t> next{0};
  std::stop_source stop;
  utils::Mutex mutex;
  std::exception_ptr failure;
  auto fail_all = [&](std::exception_ptr e) {
    utils::LockGuard lock(mutex);
    // The first failure is kept, as later ones are often only its consequence. Requesting the stop
    // also ends the waits of the other workers for bytes that may never come.
    if (!failure) failure = std::move(e);
    stop.request_stop();
  };
  auto work = [&] {
    while (!stop.stop_requested()) {
      // The shared counter hands each index to exactly one worker. It may run past `count`, which
      // is how the workers learn that no part is left.
      const std::size_t i = next++;
      if (i >= count) return;
      const std::uint64_t offset = i * part;
      const std::uint64_t length = std::min(part, size - offset);
      try {
        // The wait fails in two cases: the writer gave up, which is recorded as the failure, or
        // another worker asked for the stop and has recorded its own already.
        if (!growing.wait_for(offset + length, stop.get_token())) {
          if (!stop.stop_requested())
            fail_all(std::make_exception_ptr(
                S3OperationError("Upload stopped before the whole file arrived")));
          return;
        }
        s3::Body body;
        body.file = path;
        body.file_offset = offset;
        body.file_size = length;
        // The hash is taken before sending, and the client is given the path to read the range
        // again. Bytes of a part must therefore not change once the writer has reported them as
        // arrived.
        body.file_sha256 = digest_of(fd, offset, length);
        // Part numbers start at 1 in the S3 protocol while slots start at 0, so slot 0 holds the
        // tag of part 1.
        etags[i] = client.upload_part(bucket, key, id, static_cast<int>(i + 1), std::move(body));
      } catch (...) {
        // An exception that left a thread function would end the process, so each is caught here
        // and carried to the calling thread.
        fail_all(std::current_exception());
        return;
      }
    }
  };
  {
    // Leaving this block joins the workers. The code after it can then read `failure` and `etags`
    // without the mutex, and no part is still on its way when the upload is completed or aborted.
    std::vector<std::jthread> workers;
    const std::size_t at_once = std::min<std::size_t>(kPartsAtOnce, count);
    for (std::size_t n = 0; n < at_once; ++n) workers.emplace_back(work);
  }
  if (!failure) {
    try {
      client.complete_multipart_upload(bucket, key, id, etags);
      return;
    } catch (...) {
      // A refused completion takes the same way out as a failed part, so the stored parts are
      // dropped in that case too.
      failure = std::current_exception();
    }
  }
  try {
    client.abort_multipart_upload(bucket, key, id);
  } catch (const S3Error& e) {
    // Without the completion the parts never become an object; the store drops them in time.
    QLOG_DEBUG("aborting a multipart upload failed: {} ({})", e.what(), e.detail());
  }
  // Rethrowing inside request() gives a store error its user text, while an S3OperationError
  // raised by a worker keeps the text it has. A failed abort above is only logged and does not
  // replace the real cause.
  request([&] { std::rethrow_exception(failure); });
}

}  // namespace

void S3ClientManager::upload_s3_file(const std::string& id, const std::string& bucket,
                                     const std::string& key, const UploadSource& source,
                                     const std::optional<std::string>& content_type) const {
  const auto* growing = std::get_if<utils::GrowingBody>(&source);
  const std::string file_path = growing ? growing->path.string() : std::get<NamedFile>(source).path;
  absolute_or_fail(file_path, "Failed to read file");
  // A body the channel still receives lives in the user's temporary folder under a temporary
  // name of its own (".transfer-arriving…"); it belongs to its own upload, which is handed it as
  // a growing body. A caller that names such a file gets none of it.
  if (!growing) {
    const std::filesystem::path named(file_path);
    const std::string name = named.filename().string();
    if (name.starts_with(".transfer-arriving") && paths::is_temp_name(name) &&
        named.parent_path() == paths::user_temp_dir())
      fail("Failed to read file: it is still being received");
  }
  check_key_length(key);
  // The caller's type comes first, then the extension of the local file, then that of the key.
  std::optional<std::string> type = content_type ? content_type : guess_content_type(file_path);
  if (!type) type = guess_content_type(key);
  if (growing) {
    // From 8 MiB on, the upload starts while the file still arrives. A smaller body would be a
    // single part anyway, so it is awaited in full and then sent by the ordinary path below.
    if (growing->file->size() >= kPartSize) {
      auto client = get_s3_client(id);
      return upload_growing(*client, bucket, key, file_path, *growing->file, type);
    }
    if (!growing->file->wait_for(growing->file->size(), {}))
      fail("Upload stopped before the whole file arrived");
  }
  // One pass for the signed payload hash; the upload reads the file again as it sends.
  s3::Body body;
  {
    utils::Fd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) fail(fmt::format("Failed to read file: {}", errno_text(errno)));
    const int fd = file.get();
    struct stat st {};
    // open() also succeeds on a directory, and reading a pipe or device might never end, so the
    // type is checked on the open descriptor before the first read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int error = errno;
      file.reset();
      fail(fmt::format("Failed to read file: {}",
                       S_ISDIR(st.st_mode) ? errno_text(EISDIR)
                                           : (error ? errno_text(error) : "not a regular file")));
    }
    s3::Sha256 digest;
    std::array<char, 1 << 16> buffer;
    std::uint64_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Closing the descriptor may overwrite errno, so the value is saved first.
        const int error = errno;
        file.reset();
        fail(fmt::format("Failed to read file: {}", errno_text(error)));
      }
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      // The size is summed from the bytes actually hashed and not taken from fstat, so size and
      // hash describe the same content even if the file changed in between.
      size += static_cast<std::uint64_t>(n);
    }
    file.reset();
    body.file = file_path;
    body.file_size = size;
    body.file_sha256 = digest.hex_digest();
  }
  auto client = get_s3_client(id);
  request([&] { client->put_object(bucket, key, std::move(body), type); });
}

// ---- uploads the page sends a part at a time -------------------------------------------------

struct S3ClientManager::PageUploadState {
  // Only an Open upload takes parts. Finished and Aborted ones stay in the map for a while, so
  // that a repeated or late call gets a fitting answer.
  enum class Phase : std::uint8_t { Open, Finished, Aborted };
  // The fields from here to `parts` are filled in before the upload is registered and not changed
  // afterwards, so they are read without the mutex.
  std::string connection;
  std::string bucket;
  std::string key;
  std::string store_id;  // the store's own id of the multipart upload
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::size_t parts = 0;
  // Guarded by the registry's uploads_mutex_ and not by the mutex below, since the sweep in
  // begin_page_upload compares it while holding that lock.
  std::chrono::steady_clock::time_point touched;

  utils::Mutex mutex;
  std::condition_variable_any idle;
  Phase phase QV_GUARDED_BY(mutex) = Phase::Open;
  std::size_t sending QV_GUARDED_BY(mutex) = 0;  // parts on their way to the store
  // Slot number - 1 belongs to part `number`; an empty string means the part has not been stored
  // yet.
  std::vector<std::string> etags QV_GUARDED_BY(mutex);

  std::uint64_t part_bytes(std::size_t number) const {
    // Numbers run from 1 to `parts`, and the last part takes what remains: 20 MiB in 3 parts of 8
    // MiB gives 8, 8 and 20 - 8 * 2 = 4 MiB.
    return number < parts ? part_size : size - part_size * (parts - 1);
  }
};

namespace {

// An upload its page left (closed, reloaded) is stopped once it has been still this long.
constexpr std::chrono::hours kPageUploadIdle{6};
// An ended upload is known this long after its last call (a stop that comes late is told so).
constexpr std::chrono::minutes kEndedUploadKept{10};
// Compared with the size of the map, in which ended uploads count as well until they are swept.
constexpr std::size_t kMaxPageUploads = 256;

}  // namespace

S3ClientManager::PageUpload S3ClientManager::begin_page_upload(
    const std::string& id, const std::string& bucket, const std::string& key, std::uint64_t size,
    const std::optional<std::string>& content_type) {
  // Zero bytes would make zero parts, leaving nothing to send or to complete.
  if (size == 0) fail("An upload in parts needs at least one byte");
  auto client = get_s3_client(id);
  std::optional<std::string> type = content_type ? content_type : guess_content_type(key);
  auto state = std::make_shared<PageUploadState>();
  state->connection = id;
  state->bucket = bucket;
  state->key = key;
  state->size = size;
  state->part_size = std::max(kPartSize, (size + kMaxParts - 1) / kMaxParts);
  state->parts = static_cast<std::size_t>((size + state->part_size - 1) / state->part_size);
  state->touched = std::chrono::steady_clock::now();
  {
    utils::LockGuard lock(state->mutex);
    state->etags.resize(state->parts);
  }
  std::vector<std::shared_ptr<PageUploadState>> left;
  {
    utils::LockGuard lock(uploads_mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      const auto still = now - it->second->touched;
      bool ended = false;
      {
        // Here an upload's mutex is taken while uploads_mutex_ is held. The other methods have let
        // go of uploads_mutex_ before they lock an upload, so the opposite order, which could
        // deadlock, does not occur.
        utils::LockGuard upload_lock(it->second->mutex);
        ended = it->second->phase != PageUploadState::Phase::Open;
      }
      // After 11 quiet minutes an ended upload is dropped while an open one stays; an open one
      // goes after more than 6 hours. Open ones are collected in `left`, because the store still
      // holds their parts.
      if (still > kPageUploadIdle || (ended && still > kEndedUploadKept)) {
        if (!ended) left.push_back(it->second);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The uploads their pages left go without their parts.
  for (const auto& old : left) {
    bool open = false;
    {
      utils::LockGuard lock(old->mutex);
      // The state is looked at again, since a call that fetched it before the sweep may have ended
      // the upload meanwhile. Setting Aborted makes such a caller's next part fail.
      open = old->phase == PageUploadState::Phase::Open;
      old->phase = PageUploadState::Phase::Aborted;
    }
    if (!open) continue;
    try {
      // The store calls run with no lock held, so slow aborts do not block other uploads. A
      // connection that has since been removed throws here and is only logged, so it cannot stop
      // the new upload from starting.
      get_s3_client(old->connection)->abort_multipart_upload(old->bucket, old->key, old->store_id);
    } catch (const std::exception& e) {
      QLOG_DEBUG("aborting a multipart upload failed: {}", e.what());
    }
  }
  {
    utils::LockGuard lock(uploads_mutex_);
    if (uploads_.size() >= kMaxPageUploads)
      fail(fmt::format("Too many uploads under way ({})", uploads_.size()));
  }
  // The store's id is set before the upload enters the map, so no other call can see a state
  // without it. If the store refuses, nothing has been registered.
  state->store_id = request([&] { return client->create_multipart_upload(bucket, key, type); });
  // The page gets a separate id as its handle; the store's own id stays in the state.
  PageUpload out{utils::new_secret_id(), state->part_size, state->parts};
  {
    utils::LockGuard lock(uploads_mutex_);
    uploads_.emplace(out.id, state);
  }
  QLOG_DEBUG("page upload of {} bytes in {} parts to {}/{}", size, out.parts, bucket, key);
  return out;
}

std::shared_ptr<S3ClientManager::PageUploadState> S3ClientManager::page_upload(
    const std::string& upload) const {
  utils::LockGuard lock(uploads_mutex_);
  auto it = uploads_.find(upload);
  if (it == uploads_.end()) fail("No such upload: it was never begun, or it ended long ago");
  // Every call for the upload counts as activity and restarts its idle time. The time is written
  // under the map's lock, which the sweep also holds when it reads it.
  it->second->touched = std::chrono::steady_clock::now();
  return it->second;
}

std::uint64_t S3ClientManager::upload_page_part(const std::string& upload, std::size_t number,
                                                const std::string& file_path) {
  auto state = page_upload(upload);
  if (number < 1 || number > state->parts)
    fail(fmt::format("No part {} in an upload of {} parts", number, state->parts));
  const std::uint64_t want = state->part_bytes(number);
  {
    // Checking the phase and counting the part happen under one lock. An abort therefore either
    // sees this part in `sending` and waits for it, or has already set the phase that refuses it.
    utils::LockGuard lock(state->mutex);
    if (state->phase != PageUploadState::Phase::Open) fail("The upload has ended");
    ++state->sending;
  }
  // Takes the part off the count on every way out, exceptions included; a missed decrement would
  // leave abort_page_upload waiting forever. The lock taken at the end of the method is declared
  // later and so released first, which lets this destructor lock the same mutex.
  struct Sent {
    PageUploadState& state;
    ~Sent() {
      {
        utils::LockGuard lock(state.mutex);
        --state.sending;
      }
      state.idle.notify_all();
    }
  } sent{*state};
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("Failed to read file: {}", errno_text(errno)));
  const utils::Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    fail("Failed to read file: not a regular file");
  // Each part must have exactly its planned length, because the plan fixes where the bytes of
  // every part belong in the object.
  if (static_cast<std::uint64_t>(st.st_size) != want)
    fail(fmt::format("Part {} holds {} bytes where the upload needs {}", number, st.st_size, want));
  s3::Body body;
  body.file = file_path;
  body.file_size = want;
  body.file_sha256 = digest_of(fd, 0, want);
  auto client = get_s3_client(state->connection);
  std::string etag = request([&] {
    return client->upload_part(state->bucket, state->key, state->store_id, static_cast<int>(number),
                               std::move(body));
  });
  utils::LockGuard lock(state->mutex);
  // The mutex was free during the transfer, so the upload may have ended meanwhile; the tag is
  // then not recorded and the caller is told.
  if (state->phase != PageUploadState::Phase::Open) fail("The upload has ended");
  // A part sent again simply replaces its tag, so a page can repeat a part whose answer it missed.
  state->etags[number - 1] = std::move(etag);
  return want;
}

void S3ClientManager::finish_page_upload(const std::string& upload) {
  auto state = page_upload(upload);
  std::vector<std::string> etags;
  {
    utils::LockGuard lock(state->mutex);
    // A second finish after a success returns quietly, so a page that lost the first answer may
    // ask again.
    if (state->phase == PageUploadState::Phase::Finished) return;
    if (state->phase == PageUploadState::Phase::Aborted) fail("The upload was stopped");
    // The first gap stops the completion before anything is sent to the store, and its number is
    // reported counting from 1. The upload stays open, so the missing part can still be sent.
    for (std::size_t i = 0; i < state->etags.size(); ++i)
      if (state->etags[i].empty())
        fail(fmt::format("Part {} of {} has not been stored", i + 1, state->parts));
    // The tags are copied so that the mutex is not held during the store call.
    etags = state->etags;
  }
  auto client = get_s3_client(state->connection);
  request([&] {
    client->complete_multipart_upload(state->bucket, state->key, state->store_id, etags);
  });
  utils::LockGuard lock(state->mutex);
  // Set only after the store has confirmed. A failed completion throws earlier and does not mark
  // the upload finished, so finish or abort can be called again.
  state->phase = PageUploadState::Phase::Finished;
}

bool S3ClientManager::abort_page_upload(const std::string& upload) {
  auto state = page_upload(upload);
  {
    utils::UniqueLock lock(state->mutex);
    // False means the object already exists and there was nothing to stop; true means the upload
    // is stopped, also when an earlier call did it.
    if (state->phase == PageUploadState::Phase::Finished) return false;
    if (state->phase == PageUploadState::Phase::Aborted) return true;
    // The phase is set before the wait. The wait releases the mutex, and a new part arriving then
    // is refused, so the count can only fall to zero.
    state->phase = PageUploadState::Phase::Aborted;
    // A part the store takes after the abort would stay with it.
    state->idle.wait(lock.native(),
                     [&]() QV_REQUIRES(state->mutex) { return state->sending == 0; });
  }
  try {
    get_s3_client(state->connection)
        ->abort_multipart_upload(state->bucket, state->key, state->store_id);
  } catch (const std::exception& e) {
    // Without the completion the parts never become an object; the store drops them in time.
    QLOG_DEBUG("aborting a multipart upload failed: {}", e.what());
  }
  return true;
}

void S3ClientManager::download_s3_file(const std::string& id, const std::string& bucket,
                                       const std::string& key, const std::string& save_path) const {
  absolute_or_fail(save_path, "Failed to save file");
  auto client = get_s3_client(id);
  struct stat st {};
  mode_t mode = 0644;
  // lstat looks at the path itself, so a symbolic link is seen as one and refused. An existing
  // file passes its permission bits on to the new content; a new file asks for 0644.
  if (::lstat(save_path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) fail("Failed to save file: the target is a symbolic link");
    if (S_ISDIR(st.st_mode)) fail(fmt::format("Failed to save file: {}", errno_text(EISDIR)));
    mode = st.st_mode & 07777;
  }
  std::optional<paths::AtomicFileWriter> file;
  try {
    file.emplace(save_path, mode);
  } catch (const paths::FileError& e) {
    fail(fmt::format("Failed to save file: {}", e.code().message()));
  }
  std::optional<std::string> write_error;
  // The pieces of the answer are small; they reach the file in writes of about 1 MiB.
  std::string pending;
  pending.reserve(kWriteBatch);
  const auto flush = [&] {
    file->write(pending);
    pending.clear();
  };
  s3::DownloadSink sink;
  sink.sink = [&](std::string_view bytes) {
    try {
      pending.append(bytes);
      if (pending.size() >= kWriteBatch) flush();
      return true;
    } catch (const paths::FileError& e) {
      // The write error is kept aside and false tells the client to stop, so no file exception has
      // to travel through the transfer code.
      write_error = e.code().message();
      return false;
    }
  };
  try {
    client->get_object(bucket, key, sink);
  } catch (const S3Error& e) {
    // After a failed write the client's own error would only say that the transfer was cut off, so
    // the cause on disk is reported in its place.
    if (write_error) fail(fmt::format("Failed to save file: {}", *write_error));
    fail(failure_text(e.what(), e));
  }
  try {
    // Writes the remainder that never filled a batch. commit() is reached only when the whole
    // object has arrived and been written; every failure before it leaves by an exception.
    flush();
    file->commit();
  } catch (const paths::FileError& e) {
    fail(fmt::format("Failed to save file: {}", e.code().message()));
  }
}

models::S3BucketStats S3ClientManager::get_s3_bucket_stats(const std::string& id,
                                                           const std::string& bucket) const {
  models::S3BucketStats stats;
  stats.bucket_name = bucket;
  std::optional<std::string> token;
  for (;;) {
    const models::S3ObjectPage page =
        list_s3_objects(id, bucket, std::nullopt, std::nullopt, kPageSize, token);
    for (const auto& object : page.objects) {
      // Folder markers are left out of both the count and the size, so an empty folder adds
      // nothing.
      if (object.is_directory) continue;
      stats.total_size += object.size;
      stats.total_count += 1;
    }
    token = next_token(page, token);
    if (!token) return stats;
  }
}

// ---- tags, access lists and policies ----------------------------------------------------------

std::map<std::string, std::string> S3ClientManager::get_s3_object_tagging(
    const std::string& id, const std::string& bucket, const std::string& key) const {
  auto client = get_s3_client(id);
  const auto tags = request_or("Failed to get object tagging",
                               [&] { return client->get_object_tagging(bucket, key); });
  std::map<std::string, std::string> out;
  // Should the store send a name twice, the later value wins.
  for (const auto& [name, value] : tags) out.insert_or_assign(name, value);
  return out;
}

void S3ClientManager::put_s3_object_tagging(const std::string& id, const std::string& bucket,
                                            const std::string& key,
                                            const std::map<std::string, std::string>& tags) const {
  auto client = get_s3_client(id);
  const std::vector<std::pair<std::string, std::string>> set(tags.begin(), tags.end());
  request_or("Failed to put object tagging", [&] { client->put_object_tagging(bucket, key, set); });
}

std::string S3ClientManager::get_s3_object_acl(const std::string& id, const std::string& bucket,
                                               const std::string& key) const {
  auto client = get_s3_client(id);
  const auto grants =
      request_or("Failed to get object ACL", [&] { return client->get_acl(bucket, key); });
  return canned_acl_from_grants(grants, fmt::format("Object '{}/{}'", bucket, key));
}

void S3ClientManager::put_s3_object_acl(const std::string& id, const std::string& bucket,
                                        const std::string& key, const std::string& acl) const {
  auto client = get_s3_client(id);
  request_or("Failed to put object ACL",
             [&] { client->put_acl(bucket, key, canned_acl_from_name(acl)); });
}

std::string S3ClientManager::get_s3_bucket_acl(const std::string& id,
                                               const std::string& bucket) const {
  auto client = get_s3_client(id);
  const auto grants =
      request_or("Failed to get bucket ACL", [&] { return client->get_acl(bucket, ""); });
  return canned_acl_from_grants(grants, fmt::format("Bucket '{}'", bucket));
}

void S3ClientManager::put_s3_bucket_acl(const std::string& id, const std::string& bucket,
                                        const std::string& acl) const {
  auto client = get_s3_client(id);
  request_or("Failed to put bucket ACL",
             [&] { client->put_acl(bucket, "", canned_acl_from_name(acl)); });
}

std::string S3ClientManager::get_s3_bucket_policy(const std::string& id,
                                                  const std::string& bucket) const {
  auto client = get_s3_client(id);
  const std::optional<std::string> policy =
      request_or("Failed to get bucket policy", [&] { return client->get_bucket_policy(bucket); });
  QLOG_DEBUG("Bucket '{}' policy: {}", bucket, policy.value_or(""));
  if (!policy || policy->empty()) return "private";
  return access_level_from_policy(*policy);
}

void S3ClientManager::put_s3_bucket_policy(const std::string& id, const std::string& bucket,
                                           const std::string& level) const {
  auto client = get_s3_client(id);
  // "private" means having no policy at all, and get_s3_bucket_policy reads a missing one as
  // "private". Any policy in place is removed whole, not only its public statements.
  if (level == "private") {
    request_or("Failed to delete bucket policy", [&] { client->delete_bucket_policy(bucket); });
  } else if (level == "public-read" || level == "public-read-write") {
    const std::string document = public_policy_document(bucket, level);
    request_or("Failed to put bucket policy", [&] { client->put_bucket_policy(bucket, document); });
  } else {
    fail(fmt::format("Unsupported access level for bucket policy: {}", level));
  }
}

models::S3PresignedUrl S3ClientManager::generate_presigned_url(
    const std::string& id, const std::string& bucket, const std::string& key,
    const std::string& operation, std::uint64_t expires_in_seconds) const {
  const models::S3ConnectionConfig config = get_s3_config(id);
  std::shared_ptr<s3::S3RestClient> client;
  if (config.custom_domain && !config.custom_domain->empty()) {
    QLOG_INFO("使用自定义域名 {} 生成预签名URL", *config.custom_domain);
    // Schemes and trailing slashes typed into the domain are dropped, in repeated form too, and
    // use_ssl alone picks the scheme of the URL.
    std::string_view host = *config.custom_domain;
    while (istarts_with(host, "http://")) host.remove_prefix(7);
    while (istarts_with(host, "https://")) host.remove_prefix(8);
    while (host.ends_with('/')) host.remove_suffix(1);
    const std::string endpoint = fmt::format("{}://{}", config.use_ssl ? "https" : "http", host);
    QLOG_INFO("创建预签名临时客户端，使用自定义域名端点: {}", loggable(endpoint));
    // The signature covers the host name, so the host cannot be swapped in a finished URL. A
    // temporary client signs for the custom domain instead, with the bucket in the path, and the
    // registered client stays as it is.
    client = std::make_shared<s3::S3RestClient>(
        s3::Credentials{config.access_key, config.secret_key, config.session_token},
        config.region.value_or("us-east-1"), endpoint, true, limits_);
  } else {
    client = get_s3_client(id);
  }
  std::string_view method;
  if (operation == "get")
    method = "GET";
  else if (operation == "put")
    method = "PUT";
  else
    fail(fmt::format("Unsupported presigned URL operation: {}", operation));
  // Exactly 604,800 seconds is still accepted; one second more is refused before anything is
  // signed.
  if (expires_in_seconds > kMaxPresignSeconds)
    fail("Failed to create presigning config: `expires_in` must be no longer than one week");

  const std::string url = request(
      [&] { return client->presign(method, bucket, key, expires_in_seconds, time::now()); });
  models::S3PresignedUrl out;
  out.url = url;
  out.expires_at = time::now() + std::chrono::seconds(expires_in_seconds);
  // The query string carries the signature, and whoever has it can use the URL, so the log gets
  // only the text before the "?".
  QLOG_INFO("生成预签名URL: {}", loggable(url.substr(0, url.find('?'))));
  return out;
}

}  // namespace quorvanta::database
