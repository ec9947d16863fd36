/*
 * Plain data holders without methods or checks of their own. The request records carry a
 * connection_id, while endpoint and credentials are held in S3ConnectionConfig alone. A listing
 * goes page by page: the token of one S3ObjectPage is what the next S3ListRequest takes as its
 * continuation_token. std::optional marks values that may be missing, which is a different state
 * from an empty string or zero.
 */
#pragma once
// The records of object storage: the client settings of one connection, listed buckets and
// objects, one listing page, and the request and answer records of the object-storage commands.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::models {

// The settings an S3 client is built from. Secrets (secret_key, session_token) in clear.
struct S3ConnectionConfig {
  std::optional<std::string> endpoint;  // a host with an optional port, or a whole URL
  std::optional<std::string> region;    // absent: "us-east-1"
  std::string access_key;
  std::string secret_key;
  bool use_ssl = true;  // scheme of an endpoint written without one
  // Path style puts the bucket in the path, as in host/bucket/key; the other S3 style puts it in
  // the host name, as in bucket.host/key.
  bool path_style = false;
  std::optional<std::string> session_token;
  std::optional<std::string> custom_domain;  // host of presigned links
};

struct S3BucketInfo {
  std::string name;
  std::optional<time::Timestamp> creation_date;
  std::optional<std::string> region;
};

struct S3Object {
  std::string key;
  std::string name;  // the last segment of the key
  // Derived from the key, so code that changes one has to keep the other in step; requests address
  // objects by key.
  std::int64_t size = 0;
  time::Timestamp last_modified;
  std::optional<std::string> etag;
  std::optional<std::string> storage_class;
  bool is_directory = false;
  std::optional<std::string> content_type;
};

// One page of an object listing.
struct S3ObjectPage {
  std::vector<S3Object> objects;
  // In an S3 listing with delimiter "/", the keys "a/1" and "a/2" are folded into the one prefix
  // "a/" and do not appear as objects.
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  // S3 gives a token when the listing is truncated; it is opaque and is to be passed back
  // unchanged.
  std::optional<std::string> next_continuation_token;
  std::int32_t key_count = 0;
};

struct S3BucketStats {
  std::string bucket_name;
  // 64 bits wide, as is the size total below, because sums over a bucket can pass the 32-bit limit
  // of about 2.1 billion.
  std::int64_t total_count = 0;
  std::int64_t total_size = 0;
};

struct S3PresignedUrl {
  std::string url;
  time::Timestamp expires_at;
};

// ---- request records (snake_case fields) ---------------------------------------------------

struct S3ListRequest {
  std::string connection_id;
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  // Signed and optional: the type itself admits zero and negative numbers, and an absent value is
  // not the same as 0.
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> continuation_token;
};

struct S3UploadRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
  std::vector<std::uint8_t> data;
  std::optional<std::string> content_type;
};

struct S3DownloadRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
};

struct S3DeleteRequest {
  std::string connection_id;
  std::string bucket;
  std::vector<std::string> keys;
};

struct S3CopyRequest {
  std::string connection_id;
  std::string source_bucket;
  std::string source_key;
  std::string dest_bucket;
  std::string dest_key;
};

// Same members as S3CopyRequest but a type of its own, so the two commands cannot be given each
// other's request by mistake.
struct S3MoveRequest {
  std::string connection_id;
  std::string source_bucket;
  std::string source_key;
  std::string dest_bucket;
  std::string dest_key;
};

struct S3SearchRequest {
  std::string connection_id;
  std::string bucket;
  std::string search_term;
  std::optional<std::string> prefix;
};

struct S3PresignedUrlRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
  std::string operation;  // "get" or "put"
  // A request built without setting this holds 0, not a usual lifetime.
  std::uint64_t expires_in_seconds = 0;
};

struct S3GetTaggingRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
};

struct S3TaggingRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
  // A map holds each tag key once and iterates in key order, so the order in which tags were
  // entered is not kept.
  std::map<std::string, std::string> tags;
};

struct S3GetObjectAclRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
};

struct S3AclRequest {
  std::string connection_id;
  std::string bucket;
  std::string key;
  std::string acl;
};

struct S3GetBucketAclRequest {
  std::string connection_id;
  std::string bucket;
};

struct S3BucketAclRequest {
  std::string connection_id;
  std::string bucket;
  std::string acl;
};

}  // namespace quorvanta::models

// Each type declared here has its counterpart in s3.cpp, which supplies the field table; a new
// record needs both.
QV_JSON_RECORD(quorvanta::models::S3ConnectionConfig);
QV_JSON_RECORD(quorvanta::models::S3BucketInfo);
QV_JSON_RECORD(quorvanta::models::S3Object);
QV_JSON_RECORD(quorvanta::models::S3ObjectPage);
QV_JSON_RECORD(quorvanta::models::S3BucketStats);
QV_JSON_RECORD(quorvanta::models::S3PresignedUrl);
QV_JSON_RECORD(quorvanta::models::S3ListRequest);
QV_JSON_RECORD(quorvanta::models::S3UploadRequest);
QV_JSON_RECORD(quorvanta::models::S3DownloadRequest);
QV_JSON_RECORD(quorvanta::models::S3DeleteRequest);
QV_JSON_RECORD(quorvanta::models::S3CopyRequest);
QV_JSON_RECORD(quorvanta::models::S3MoveRequest);
QV_JSON_RECORD(quorvanta::models::S3SearchRequest);
QV_JSON_RECORD(quorvanta::models::S3PresignedUrlRequest);
QV_JSON_RECORD(quorvanta::models::S3GetTaggingRequest);
QV_JSON_RECORD(quorvanta::models::S3TaggingRequest);
QV_JSON_RECORD(quorvanta::models::S3GetObjectAclRequest);
QV_JSON_RECORD(quorvanta::models::S3AclRequest);
QV_JSON_RECORD(quorvanta::models::S3GetBucketAclRequest);
QV_JSON_RECORD(quorvanta::models::S3BucketAclRequest);
