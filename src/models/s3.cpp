/*
 * Ties the object-storage records to their JSON form. A constant table per record pairs JSON key
 * strings with pointers to the struct's members, and the macro lines at the end bind each record
 * type to its table and a type name. No record is read or written here, and nothing in the tables
 * changes at run time. Adding a member to a struct does not by itself give it a JSON key: it also
 * needs an entry in that struct's table.
 */
#include "models/s3.hpp"

namespace {

using namespace quorvanta::models;
using quorvanta::json::field;

// Built at compile time, so the table needs no start-up code and has no initialisation order to
// respect. The entries carry no mark for optional members; only the member's own type,
// std::optional or not, tells them apart. secret_key and session_token are entries like the
// others, with nothing here that sets them apart as secrets.
constexpr auto kConnectionFields = std::make_tuple(
    field("endpoint", &S3ConnectionConfig::endpoint), field("region", &S3ConnectionConfig::region),
    field("access_key", &S3ConnectionConfig::access_key),
    field("secret_key", &S3ConnectionConfig::secret_key),
    field("use_ssl", &S3ConnectionConfig::use_ssl),
    field("path_style", &S3ConnectionConfig::path_style),
    field("session_token", &S3ConnectionConfig::session_token),
    field("custom_domain", &S3ConnectionConfig::custom_domain));

constexpr auto kBucketFields = std::make_tuple(field("name", &S3BucketInfo::name),
                                               field("creation_date", &S3BucketInfo::creation_date),
                                               field("region", &S3BucketInfo::region));

// A key and a display name are separate entries: the name alone does not identify an object, since
// "a/x.txt" and "b/x.txt" both end in "x.txt".
constexpr auto kObjectFields = std::make_tuple(
    field("key", &S3Object::key), field("name", &S3Object::name), field("size", &S3Object::size),
    field("last_modified", &S3Object::last_modified), field("etag", &S3Object::etag),
    field("storage_class", &S3Object::storage_class),
    field("is_directory", &S3Object::is_directory), field("content_type", &S3Object::content_type));

// Unlike the other tables, where key and member are spelled alike, this one has camelCase keys:
// common_prefixes goes under "commonPrefixes". The string is the JSON side and the pointer the C++
// side, so renaming a member leaves the JSON as it is, while changing a string changes the format
// for whoever exchanges it.
constexpr auto kPageFields =
    std::make_tuple(field("objects", &S3ObjectPage::objects),
                    field("commonPrefixes", &S3ObjectPage::common_prefixes),
                    field("isTruncated", &S3ObjectPage::is_truncated),
                    field("nextContinuationToken", &S3ObjectPage::next_continuation_token),
                    field("keyCount", &S3ObjectPage::key_count));

// Written with the keys in ascending order.
constexpr auto kStatsFields = std::make_tuple(field("bucket_name", &S3BucketStats::bucket_name),
                                              field("total_count", &S3BucketStats::total_count),
                                              field("total_size", &S3BucketStats::total_size));

constexpr auto kPresignedFields = std::make_tuple(field("url", &S3PresignedUrl::url),
                                                  field("expires_at", &S3PresignedUrl::expires_at));

constexpr auto kListFields = std::make_tuple(
    field("connection_id", &S3ListRequest::connection_id), field("bucket", &S3ListRequest::bucket),
    field("prefix", &S3ListRequest::prefix), field("delimiter", &S3ListRequest::delimiter),
    field("max_keys", &S3ListRequest::max_keys),
    field("continuation_token", &S3ListRequest::continuation_token));

// The object's bytes are an entry of the record like the text fields, so the whole content is held
// in memory as part of the request.
constexpr auto kUploadFields = std::make_tuple(
    field("connection_id", &S3UploadRequest::connection_id),
    field("bucket", &S3UploadRequest::bucket), field("key", &S3UploadRequest::key),
    field("data", &S3UploadRequest::data), field("content_type", &S3UploadRequest::content_type));

constexpr auto kDownloadFields = std::make_tuple(
    field("connection_id", &S3DownloadRequest::connection_id),
    field("bucket", &S3DownloadRequest::bucket), field("key", &S3DownloadRequest::key));

constexpr auto kDeleteFields = std::make_tuple(
    field("connection_id", &S3DeleteRequest::connection_id),
    field("bucket", &S3DeleteRequest::bucket), field("keys", &S3DeleteRequest::keys));

// Builds the table for a request that names a source and a destination object. A template is
// needed because the copy and move requests are unrelated structs: a pointer to a member of one
// cannot be applied to the other. For R = S3MoveRequest, for example, the last entry pairs
// "dest_key" with &S3MoveRequest::dest_key. Both structs must keep these five member names, or the
// instantiation below does not compile.
template <typename R>
constexpr auto copy_fields() {
  return std::make_tuple(field("connection_id", &R::connection_id),
                         field("source_bucket", &R::source_bucket),
                         field("source_key", &R::source_key), field("dest_bucket", &R::dest_bucket),
                         field("dest_key", &R::dest_key));
}
constexpr auto kCopyFields = copy_fields<S3CopyRequest>();
constexpr auto kMoveFields = copy_fields<S3MoveRequest>();

constexpr auto kSearchFields = std::make_tuple(
    field("connection_id", &S3SearchRequest::connection_id),
    field("bucket", &S3SearchRequest::bucket), field("search_term", &S3SearchRequest::search_term),
    field("prefix", &S3SearchRequest::prefix));

constexpr auto kPresignFields = std::make_tuple(
    field("connection_id", &S3PresignedUrlRequest::connection_id),
    field("bucket", &S3PresignedUrlRequest::bucket), field("key", &S3PresignedUrlRequest::key),
    field("operation", &S3PresignedUrlRequest::operation),
    field("expires_in_seconds", &S3PresignedUrlRequest::expires_in_seconds));

// The same approach for requests that address one object and carry nothing else. A struct with a
// further member would still compile here, but that member would get no entry, so such a request
// needs a table of its own, as S3TaggingRequest has for its tags.
template <typename R>
constexpr auto object_fields() {
  return std::make_tuple(field("connection_id", &R::connection_id), field("bucket", &R::bucket),
                         field("key", &R::key));
}
constexpr auto kGetTaggingFields = object_fields<S3GetTaggingRequest>();
constexpr auto kGetObjectAclFields = object_fields<S3GetObjectAclRequest>();

constexpr auto kTaggingFields =
    std::make_tuple(field("connection_id", &S3TaggingRequest::connection_id),
                    field("bucket", &S3TaggingRequest::bucket),
                    field("key", &S3TaggingRequest::key), field("tags", &S3TaggingRequest::tags));

constexpr auto kAclFields = std::make_tuple(
    field("connection_id", &S3AclRequest::connection_id), field("bucket", &S3AclRequest::bucket),
    field("key", &S3AclRequest::key), field("acl", &S3AclRequest::acl));

// A bucket's access list is addressed without an object key, so object_fields, which takes
// &R::key, cannot be used for this struct.
constexpr auto kGetBucketAclFields =
    std::make_tuple(field("connection_id", &S3GetBucketAclRequest::connection_id),
                    field("bucket", &S3GetBucketAclRequest::bucket));

constexpr auto kBucketAclFields = std::make_tuple(
    field("connection_id", &S3BucketAclRequest::connection_id),
    field("bucket", &S3BucketAclRequest::bucket), field("acl", &S3BucketAclRequest::acl));

}  // namespace

// These lines stand outside the unnamed namespace, whose names stay visible to the end of this
// file, and so give the types in full. Each type needs the table built from its own members. The
// string mostly repeats the type's name, but S3ObjectPage goes under "S3ListResult", so a search
// for one name does not find the other.
QV_JSON_RECORD_IMPL(quorvanta::models::S3ConnectionConfig, "S3ConnectionConfig", kConnectionFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3BucketInfo, "S3BucketInfo", kBucketFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3Object, "S3Object", kObjectFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3ObjectPage, "S3ListResult", kPageFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3BucketStats, "S3BucketStats", kStatsFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3PresignedUrl, "S3PresignedUrl", kPresignedFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3ListRequest, "S3ListRequest", kListFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3UploadRequest, "S3UploadRequest", kUploadFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3DownloadRequest, "S3DownloadRequest", kDownloadFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3DeleteRequest, "S3DeleteRequest", kDeleteFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3CopyRequest, "S3CopyRequest", kCopyFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3MoveRequest, "S3MoveRequest", kMoveFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3SearchRequest, "S3SearchRequest", kSearchFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3PresignedUrlRequest, "S3PresignedUrlRequest",
                    kPresignFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3GetTaggingRequest, "S3GetTaggingRequest",
                    kGetTaggingFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3TaggingRequest, "S3TaggingRequest", kTaggingFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3GetObjectAclRequest, "S3GetObjectAclRequest",
                    kGetObjectAclFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3AclRequest, "S3AclRequest", kAclFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3GetBucketAclRequest, "S3GetBucketAclRequest",
                    kGetBucketAclFields)
QV_JSON_RECORD_IMPL(quorvanta::models::S3BucketAclRequest, "S3BucketAclRequest", kBucketAclFields)
