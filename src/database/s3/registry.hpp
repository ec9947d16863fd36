#pragma once
// The registry of S3 clients: one client and the settings it was built from per object-storage
// connection id, and the bucket and object operations of the object-storage commands on them.
// Every operation looks its client up itself and holds no lock of the registry while a request
// runs, so a silent store delays only the calls made on its own connection. Operations block
// and may run from any number of threads; each failure throws S3OperationError whose what() is
// the one text the interface sees.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "database/s3/rest_client.hpp"
#include "models/s3.hpp"
#include "utils/growing_file.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::database {

class S3OperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most an object that crosses the command channel as a JSON array of bytes may hold.
inline constexpr std::uint64_t kMaxInMemoryObject = 16ull << 20;

// A local file a person named for an upload, by its absolute path.
struct NamedFile {
  std::string path;
};
// What an upload reads: a file the person named, read as it is, or a body the channel still
// receives, sent while it grows.
using UploadSource = std::variant<NamedFile, utils::GrowingBody>;

class S3ClientManager {
 public:
  // `limits`: the time limits of every client the registry builds.
  explicit S3ClientManager(s3::Limits limits = {}) : limits_(limits) {}

  // ---- the registry --------------------------------------------------------------------------
  // Builds the client and stores it with a copy of the settings, replacing what the id had.
  void create_s3_client(const std::string& id, const models::S3ConnectionConfig& config);
  // Throws "S3 client not found: {id}".
  std::shared_ptr<s3::S3RestClient> get_s3_client(const std::string& id) const;
  // Throws "S3 config not found: {id}".
  models::S3ConnectionConfig get_s3_config(const std::string& id) const;
  void remove_s3_client(const std::string& id);

  // ---- buckets and objects -------------------------------------------------------------------
  std::vector<models::S3BucketInfo> list_s3_buckets(const std::string& id) const;
  models::S3ObjectPage list_s3_objects(const std::string& id, const std::string& bucket,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::string>& delimiter,
                                       std::optional<std::int32_t> max_keys,
                                       const std::optional<std::string>& continuation_token) const;
  void upload_s3_object(const std::string& id, const std::string& bucket, const std::string& key,
                        std::string content, const std::optional<std::string>& content_type) const;
  // At most kMaxInMemoryObject bytes.
  std::string download_s3_object(const std::string& id, const std::string& bucket,
                                 const std::string& key) const;
  void delete_s3_object(const std::string& id, const std::string& bucket,
                        const std::string& key) const;
  void copy_s3_object(const std::string& id, const std::string& source_bucket,
                      const std::string& source_key, const std::string& dest_bucket,
                      const std::string& dest_key) const;
  // Lists at most one bucket, and all of them when the store refuses the limit; throws the
  // user's text of an authentication failure or "连接测试失败: {}".
  void test_s3_connection(const std::string& id) const;

  void create_s3_bucket(const std::string& id, const std::string& bucket,
                        const std::optional<std::string>& region) const;
  // Deletes every listed object, one request each, then the bucket.
  void delete_s3_bucket(const std::string& id, const std::string& bucket) const;
  void delete_all_s3_objects(const std::string& id, const std::string& bucket) const;

  // The deleted keys; throws naming the keys the store refused, when there are any.
  std::vector<std::string> delete_s3_objects(const std::string& id, const std::string& bucket,
                                             const std::vector<std::string>& keys) const;
  // Copy, then delete of the source; a move onto itself is refused.
  void move_s3_object(const std::string& id, const std::string& source_bucket,
                      const std::string& source_key, const std::string& dest_bucket,
                      const std::string& dest_key) const;

  void create_s3_folder(const std::string& id, const std::string& bucket,
                        const std::string& folder_path) const;
  // ContentType, ContentLength, ETag, LastModified and StorageClass, as the store gives them.
  std::map<std::string, std::string> get_s3_object_metadata(const std::string& id,
                                                            const std::string& bucket,
                                                            const std::string& key) const;

  // Objects whose name or key contains the term, ignoring case, over every listing page.
  std::vector<models::S3Object> search_s3_objects(const std::string& id, const std::string& bucket,
                                                  const std::string& term,
                                                  const std::optional<std::string>& prefix) const;
  // Streams the source into the object. A named file goes up whole from its absolute path; a
  // growing body of at least one part goes up in parts as its bytes arrive, and a smaller one
  // once it is whole; a body given up before it is whole leaves no object.
  void upload_s3_file(const std::string& id, const std::string& bucket, const std::string& key,
                      const UploadSource& source,
                      const std::optional<std::string>& content_type) const;

  // ---- an upload the page sends a part at a time ---------------------------------------------
  // A multipart upload of `size` bytes begun for one page. Its id (utils::new_secret_id) is
  // given to that page alone; the parts, the end and the stop of the upload each take it.
  struct PageUpload {
    std::string id;
    std::uint64_t part_size = 0;  // every part's but the last
    std::size_t parts = 0;
  };
  PageUpload begin_page_upload(const std::string& id, const std::string& bucket,
                               const std::string& key, std::uint64_t size,
                               const std::optional<std::string>& content_type);
  // Sends part `number` (from 1) from the file, which holds exactly that part's bytes; answers
  // them once the store has them.
  std::uint64_t upload_page_part(const std::string& upload, std::size_t number,
                                 const std::string& file_path);
  // Joins the parts into the object once every part is stored.
  void finish_page_upload(const std::string& upload);
  // Ends the upload with no object: true; false when it had ended with its object stored
  // already (a stop that came too late). Waits for the parts under way; a store that refuses
  // to drop the parts keeps them without an object (its failure goes to the debug log).
  bool abort_page_upload(const std::string& upload);
  // Streams the object into a temporary file beside the absolute target, renamed over it when
  // complete; a symbolic link at the target is refused.
  void download_s3_file(const std::string& id, const std::string& bucket, const std::string& key,
                        const std::string& save_path) const;
  models::S3BucketStats get_s3_bucket_stats(const std::string& id, const std::string& bucket) const;

  std::map<std::string, std::string> get_s3_object_tagging(const std::string& id,
                                                           const std::string& bucket,
                                                           const std::string& key) const;
  void put_s3_object_tagging(const std::string& id, const std::string& bucket,
                             const std::string& key,
                             const std::map<std::string, std::string>& tags) const;

  std::string get_s3_object_acl(const std::string& id, const std::string& bucket,
                                const std::string& key) const;
  void put_s3_object_acl(const std::string& id, const std::string& bucket, const std::string& key,
                         const std::string& acl) const;
  std::string get_s3_bucket_acl(const std::string& id, const std::string& bucket) const;
  void put_s3_bucket_acl(const std::string& id, const std::string& bucket,
                         const std::string& acl) const;

  std::string get_s3_bucket_policy(const std::string& id, const std::string& bucket) const;
  void put_s3_bucket_policy(const std::string& id, const std::string& bucket,
                            const std::string& level) const;

  models::S3PresignedUrl generate_presigned_url(const std::string& id, const std::string& bucket,
                                                const std::string& key,
                                                const std::string& operation,
                                                std::uint64_t expires_in_seconds) const;

 private:
  struct PageUploadState;
  std::shared_ptr<PageUploadState> page_upload(const std::string& upload) const;

  s3::Limits limits_;
  mutable utils::Mutex uploads_mutex_;
  std::unordered_map<std::string, std::shared_ptr<PageUploadState>> uploads_
      QV_GUARDED_BY(uploads_mutex_);
  mutable utils::SharedMutex clients_mutex_ QV_ACQUIRED_BEFORE(settings_mutex_);
  std::unordered_map<std::string, std::shared_ptr<s3::S3RestClient>> clients_
      QV_GUARDED_BY(clients_mutex_);
  mutable utils::SharedMutex settings_mutex_;
  std::unordered_map<std::string, models::S3ConnectionConfig> settings_
      QV_GUARDED_BY(settings_mutex_);
};

// The canned list a grant list reads as: "public-read-write", "public-read",
// "authenticated-read" or "private". `subject` names the object or bucket in the log lines.
std::string canned_acl_from_grants(const std::vector<s3::Grant>& grants, std::string_view subject);
// The canned list a put sends: the three public names as they are, anything else "private".
std::string_view canned_acl_from_name(std::string_view acl);
// The access level a bucket policy grants everyone through its Allow statements: "private",
// "public-read" or "public-read-write". Text that is not a policy reads as "private".
std::string access_level_from_policy(std::string_view policy);
// The policy document that grants everyone the level ("public-read" or "public-read-write")
// on the bucket's objects.
std::string public_policy_document(const std::string& bucket, std::string_view level);
// The media type of a file name's extension; nothing when the name has none the table knows.
std::optional<std::string> guess_content_type(std::string_view path);
// The endpoint URL of the settings: as written when it has a scheme, else with the scheme of
// use_ssl in front; nothing without an endpoint.
std::optional<std::string> s3_endpoint_url(const models::S3ConnectionConfig& config);

}  // namespace quorvanta::database
