// The object-storage rules that need no store: reading the settings and request records, the
// canned lists of grant lists, the access level of policies, the media types of file names,
// endpoint URLs, and the registry's own table.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "database/s3/registry.hpp"
#include "models/connection.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::database {
namespace {

// Runs the callable and turns its outcome into text, so a test can compare a failure message with
// one EXPECT_EQ. The result is what() of a std::exception, or "(read)" when the callable returns
// normally; the callable's own return value is dropped. Anything thrown that isn't a
// std::exception passes through to the test.
std::string read_error(auto reader) {
  try {
    reader();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

// Parses the text, converts it to T and hands back the error message. The parse runs inside the
// guarded callable too, so a message can come from either step, and "(read)" means that the record
// was accepted.
template <typename T>
std::string refusal(const char* text) {
  return read_error([&] { json::from_value<T>(json::parse_value(text)); });
}

TEST(S3Records, ConnectionSettingsAndRequests) {
  using models::S3ConnectionConfig;
  // The array form fills fields by position, so the declaration order is part of the format:
  // endpoint first, region second, session token seventh, custom domain eighth.
  const auto full = json::from_value<S3ConnectionConfig>(
      json::parse_value(R"(["127.0.0.1:9000", "", "ak", "sk", false, true, null, "cdn.example"])"));
  EXPECT_EQ(full.endpoint, "127.0.0.1:9000");
  EXPECT_EQ(full.region, "");  // an empty region stays empty
  EXPECT_FALSE(full.session_token);
  EXPECT_EQ(full.custom_domain, "cdn.example");
  // The array form takes no shortcuts: seven elements are refused although the one left out, the
  // custom domain, is optional in meaning.
  EXPECT_EQ(refusal<S3ConnectionConfig>(R"(["e", "r", "ak", "sk", false, true, null])"),
            "invalid length 7, expected struct S3ConnectionConfig with 8 elements");
  // This object lacks endpoint, region and use_ssl as well and carries an unknown "x", yet the
  // report names secret_key: the others aren't what makes it fail.
  EXPECT_EQ(refusal<S3ConnectionConfig>(R"({"access_key": "a", "path_style": true, "x": 1})"),
            "missing field `secret_key`");
  // Text is not converted to a boolean; "yes" fails on its type.
  EXPECT_EQ(refusal<S3ConnectionConfig>(R"({"access_key": "a", "secret_key": "b",
                                           "use_ssl": "yes", "path_style": true})"),
            "invalid type: string \"yes\", expected a boolean");

  const auto list = json::from_value<models::S3ListRequest>(
      json::parse_value(R"(["c", "b", null, null, -1, null])"));
  // Reading does no range check on the sign: -1 arrives unchanged.
  EXPECT_EQ(list.max_keys, -1);
  EXPECT_EQ(refusal<models::S3ListRequest>(R"(["c", "b", null, null, null])"),
            "invalid length 5, expected struct S3ListRequest with 6 elements");
  // 2147483648 is one more than a signed 32-bit integer holds. 10.0 is refused although its value
  // is whole, so the written form of the number counts. Only the refusal is checked here, not its
  // wording.
  for (const char* bad : {"2147483648", "10.5", "10.0"})
    EXPECT_NE(
        refusal<models::S3ListRequest>(
            (std::string(R"({"connection_id":"c","bucket":"b","max_keys":)") + bad + "}").c_str()),
        "(read)")
        << bad;
  EXPECT_EQ(refusal<models::S3ListRequest>(R"({"connection_id":"c"})"), "missing field `bucket`");
  // The data must be a JSON sequence; base64 text is not decoded on the way in.
  EXPECT_EQ(refusal<models::S3UploadRequest>(
                R"({"connection_id":"c","bucket":"b","key":"k","data":"aGk="})"),
            "invalid type: string \"aGk=\", expected a sequence");
  EXPECT_EQ(refusal<models::S3SearchRequest>(R"({"connection_id":"c","bucket":"b"})"),
            "missing field `search_term`");
  EXPECT_EQ(refusal<models::S3CopyRequest>(R"(["c","b","k","d"])"),
            "invalid length 4, expected struct S3CopyRequest with 5 elements");
  // Tag values must already be strings; the integer 1 is not turned into "1".
  EXPECT_EQ(refusal<models::S3TaggingRequest>(
                R"({"connection_id":"c","bucket":"b","key":"k","tags":{"a":1}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(refusal<models::S3AclRequest>(R"({"connection_id":"c","bucket":"b","key":"k"})"),
            "missing field `acl`");
  // An array that is too long gets a different message from one that is too short: it asks for
  // fewer elements and doesn't name the struct.
  EXPECT_EQ(refusal<models::S3GetBucketAclRequest>(R"(["c","b","x"])"),
            "invalid length 3, expected fewer elements in array");
}

TEST(S3Records, SavedConnectionsMapToClientSettings) {
  models::ConnectionConfig plain;
  plain.host = "minio.local:9000";
  plain.username = "user";
  plain.password = "pass";
  plain.ssl = false;
  // With no driver_config the client settings come from the general fields: the host, port
  // included, becomes the endpoint, the username the access key, ssl becomes use_ssl, and the
  // region falls back to us-east-1.
  const auto bare = models::build_s3_connection_config(plain);
  EXPECT_EQ(bare.endpoint, "minio.local:9000");
  EXPECT_EQ(bare.region, "us-east-1");
  EXPECT_EQ(bare.access_key, "user");
  EXPECT_FALSE(bare.use_ssl);
  EXPECT_FALSE(bare.path_style);
  // Once an S3 section exists it decides the endpoint and TLS. This one is empty, so the result
  // has no endpoint even though host is set, and use_ssl is true even though ssl is false. The
  // secret key still comes from the password.
  plain.driver_config = models::DatabaseDriverConfig{std::nullopt, models::S3Config{}};
  plain.driver_config->s3->path_style = true;
  const auto with_s3 = models::build_s3_connection_config(plain);
  EXPECT_FALSE(with_s3.endpoint);
  EXPECT_TRUE(with_s3.use_ssl);
  EXPECT_TRUE(with_s3.path_style);
  EXPECT_EQ(with_s3.secret_key, "pass");
}

TEST(S3Acl, GrantListsFoldIntoCannedNames) {
  const std::string all = "http://acs.amazonaws.com/groups/global/AllUsers";
  const std::string auth = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
  // Builds a grant to a group; the cases vary only the group's URI and the permission.
  const auto group = [](std::string uri, std::string permission) {
    s3::Grant g;
    g.has_grantee = true;
    g.type = "Group";
    g.uri = std::move(uri);
    g.permission = std::move(permission);
    return g;
  };
  // The owner is identified by id and has no group URI, so even FULL_CONTROL leaves the result at
  // "private".
  s3::Grant owner;
  owner.has_grantee = true;
  owner.id = "owner";
  owner.permission = "FULL_CONTROL";
  // has_grantee stays at its default here. The URI and permission alone would read as public, so
  // this grant shows that one without a grantee is ignored.
  s3::Grant no_grantee;
  no_grantee.uri = all;
  no_grantee.permission = "READ";
  struct Case {
    std::vector<s3::Grant> grants;
    const char* expected;
  };
  // The group is found by a case-sensitive piece of the URI: "x/AllUsers/y" counts and
  // "x/allusers" does not. The combination of grants matters as well: WRITE for everyone alone
  // gives "public-read-write", but together with READ for signed-in users it gives
  // "authenticated-read". A change to the order of the checks shows up in such mixed rows.
  const Case cases[] = {
      {{}, "private"},
      {{owner}, "private"},
      {{no_grantee}, "private"},
      {{group(all, "READ"), group(all, "WRITE")}, "public-read-write"},
      {{group(all, "FULL_CONTROL")}, "public-read-write"},
      {{group(all, "READ"), group(auth, "READ")}, "public-read"},
      {{group(auth, "READ")}, "authenticated-read"},
      {{group("x/AllUsers/y", "READ")}, "public-read"},
      {{group("x/allusers", "READ")}, "private"},
      // Never "private" while a grant to one of the two groups exists.
      {{group(all, "WRITE")}, "public-read-write"},
      {{group(all, "WRITE"), group(auth, "READ")}, "authenticated-read"},
      {{group(all, "READ_ACP")}, "public-read"},
      {{group(auth, "FULL_CONTROL")}, "authenticated-read"},
      {{group(auth, "WRITE")}, "authenticated-read"},
  };
  for (const auto& c : cases) EXPECT_EQ(canned_acl_from_grants(c.grants, "Bucket 'b'"), c.expected);
  // A name that isn't recognised becomes "private" instead of an error, and case counts:
  // "Public-Read" is not recognised.
  for (const char* name : {"private", "Public-Read", "bucket-owner-full-control", ""})
    EXPECT_EQ(canned_acl_from_name(name), "private") << name;
  EXPECT_EQ(canned_acl_from_name("public-read-write"), "public-read-write");
  EXPECT_EQ(canned_acl_from_name("authenticated-read"), "authenticated-read");
}

TEST(S3Policy, AccessLevelsFromPolicyDocuments) {
  // Principal and actions are pasted in as raw JSON, so a case can pass a string, an array or an
  // object and must bring its own quotes; only the effect is quoted by the format. The doubled
  // braces are how fmt writes a literal brace.
  const auto statement = [](const char* effect, const char* principal, const char* actions) {
    return fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"{}","Principal":{},)"
                       R"("Action":{},"Resource":"arn:aws:s3:::b/*"}}]}})",
                       effect, principal, actions);
  };
  struct Case {
    std::string policy;
    const char* expected;
  };
  // Write access counts only on top of read access: GetObject with DeleteObject gives
  // "public-read-write", but PutObject alone gives "private". Wildcards are honoured, so "s3:Get*"
  // covers GetObject, while "s3:GetObjectVersion" is a different action and not a prefix match.
  // Empty or unparsable text means "private", not an exception.
  const Case cases[] = {
      {"", "private"},
      {"not json", "private"},
      {statement("Allow", R"("*")", R"("s3:GetObject")"), "public-read"},
      {statement("Allow", R"({"AWS":"*"})", R"(["s3:GetObject","s3:DeleteObject"])"),
       "public-read-write"},
      {statement("Allow", R"({"AWS": ["*"]})", R"(["s3:GetObject"])"), "public-read"},
      {statement("Allow", R"("*")", R"("s3:*")"), "public-read-write"},
      {statement("Allow", R"("*")", R"("s3:Get*")"), "public-read"},
      {statement("Allow", R"("*")", R"("*")"), "public-read-write"},
      {statement("Allow", R"("*")", R"("s3:GetObjectVersion")"), "private"},
      {statement("Deny", R"("*")", R"("s3:GetObject")"), "private"},
      {statement("Allow", R"({"AWS":"arn:aws:iam::1:root"})", R"("s3:GetObject")"), "private"},
      {statement("Allow", R"("*")", R"("s3:PutObject")"), "private"},
  };
  for (const auto& c : cases) EXPECT_EQ(access_level_from_policy(c.policy), c.expected) << c.policy;

  // The documents we write read back as the level they grant, for any bucket name.
  for (const char* level : {"public-read", "public-read-write"}) {
    // The bucket name holds a quote and a backslash, so a document pasted together without JSON
    // escaping would fail to parse or name another bucket.
    const std::string doc = public_policy_document(R"(we"ird\bucket)", level);
    EXPECT_EQ(access_level_from_policy(doc), level);
    const auto parsed = json::parse_value(doc);
    EXPECT_EQ(parsed.at("Statement").at(0).at("Resource").at(0), R"(arn:aws:s3:::we"ird\bucket/*)");
  }
}

TEST(S3Helpers, MediaTypesAndEndpoints) {
  // The last extension decides, without regard to case: "x/y.tar.gz" is looked up as gz. A
  // trailing "/" or "/." is skipped before the name is taken, so "dir/a.txt/." is still a.txt.
  const std::pair<const char*, const char*> types[] = {
      {"a.JSON", "application/json"},
      {"x/y.tar.gz", "application/gzip"},
      {"Photo.JPG", "image/jpeg"},
      {"notes.md", "text/markdown"},
      {"app.js", "text/javascript"},
      {"feed.xml", "text/xml"},
      {"c.yml", "text/x-yaml"},
      {"clip.ts", "video/vnd.dlna.mpeg-tts"},
      {"setup.exe", "application/octet-stream"},
      {"dir/doc.pdf/", "application/pdf"},
      {"dir/a.txt/.", "text/plain"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(guess_content_type(name), type) << name;
  // No type is reported for a name that starts with its only dot, has no dot, ends in one or has
  // an unknown extension. The result is then empty, not application/octet-stream, so a caller has
  // to supply its own fallback; "setup.exe" above gets that type from a real match.
  for (const char* none : {".env", "README", "file.", "/", "", "a/..", "x.unknownext"})
    EXPECT_FALSE(guess_content_type(none)) << none;

  models::S3ConnectionConfig c;
  EXPECT_FALSE(s3_endpoint_url(c));
  const std::tuple<const char*, bool, const char*> urls[] = {
      {"127.0.0.1:9000", false, "http://127.0.0.1:9000"},
      {"127.0.0.1:9000", true, "https://127.0.0.1:9000"},
      {"http://h:1/", true, "http://h:1/"},
      {"HTTPS://h", false, "HTTPS://h"},  // the scheme is matched without regard to case
      {"", true, "https://"},
      {"http://", true, "http://"},
  };
  for (const auto& [endpoint, tls, url] : urls) {
    c.endpoint = endpoint;
    c.use_ssl = tls;
    EXPECT_EQ(s3_endpoint_url(c), url) << endpoint;
  }
}

TEST(S3Registry, ClientsAndSettingsComeAndGoTogether) {
  S3ClientManager registry;
  const auto text = [](auto fn) { return read_error(fn); };
  // Client and settings lookups throw their own messages, each ending in the id that was asked
  // for; for an empty id nothing follows the colon.
  EXPECT_EQ(text([&] { registry.get_s3_client(""); }), "S3 client not found: ");
  EXPECT_EQ(text([&] { registry.get_s3_config("x"); }), "S3 config not found: x");
  models::S3ConnectionConfig first;
  first.endpoint = "127.0.0.1:1";
  first.access_key = "a";
  registry.create_s3_client("x", first);
  // Kept so that the second creation can be shown to put a new client in place.
  const auto old_client = registry.get_s3_client("x");
  models::S3ConnectionConfig second = first;
  second.access_key = "b";
  second.custom_domain = "cdn";
  // Creating under an id already in use replaces both the client and its settings, with no removal
  // first; otherwise requests would go on with the old access key.
  registry.create_s3_client("x", second);
  EXPECT_NE(registry.get_s3_client("x"), old_client);
  EXPECT_EQ(registry.get_s3_config("x").access_key, "b");
  registry.remove_s3_client("x");
  // Removing an id that is already gone does nothing and doesn't throw.
  registry.remove_s3_client("x");
  EXPECT_EQ(text([&] { registry.get_s3_client("x"); }), "S3 client not found: x");
  EXPECT_EQ(text([&] { registry.get_s3_config("x"); }), "S3 config not found: x");

  // An endpoint that is no URL fails every request at construction; nothing is sent.
  models::S3ConnectionConfig broken = first;
  broken.endpoint = "http://";
  registry.create_s3_client("broken", broken);
  EXPECT_EQ(text([&] { registry.list_s3_buckets("broken"); }), "failed to construct request");
  EXPECT_EQ(text([&] { registry.get_s3_object_acl("broken", "b", "k"); }),
            "Failed to get object ACL");
  // The order of checks is visible in these two calls. "Private" is refused for its spelling
  // before a request is built, since the broken endpoint isn't what gets reported; with an unknown
  // id the client lookup fails first.
  EXPECT_EQ(text([&] { registry.put_s3_bucket_policy("broken", "b", "Private"); }),
            "Unsupported access level for bucket policy: Private");
  EXPECT_EQ(text([&] { registry.put_s3_bucket_policy("none", "b", "Private"); }),
            "S3 client not found: none");
}

}  // namespace
}  // namespace quorvanta::database
