// A saved object-storage connection against a real s3rver, as the interface drives it: connect,
// then the object-storage commands and the data-source tree reach its buckets, folders and
// objects.

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/setup_steps.hpp"
#include "commands/command_table.hpp"
#include "database/s3/registry.hpp"
#include "integration/core.hpp"
#include "integration/peer_support.hpp"
#include "integration/s3_peers.hpp"
#include "services/connections/connection_service.hpp"
#include "shell/headless_shell.hpp"
#include "unit/app/call_command.hpp"
#include "utils/encryption.hpp"
#include "utils/json/text_document.hpp"

namespace quorvanta::app {
namespace {

// The core with the object-storage registry of the S3 commands.
struct Core : test_support::Core {
  Core() { services.add(std::make_shared<database::S3ClientManager>()); }
};

std::vector<std::string> ids(const boost::json::value& nodes) {
  std::vector<std::string> out;
  if (!nodes.is_array()) return out;
  for (const auto& n : nodes.as_array()) out.emplace_back(n.at("id").as_string());
  return out;
}

TEST(ObjectStorageConnection, ConnectedConnectionReachesBucketsFoldersAndObjects) {
  peers::S3rver store;
  Core core;

  // The store's content, put there through a registry of the test's own.
  store.seed("tree-bucket", {"a/x.txt", "a/y.txt", "top.txt"});

  models::ConnectionConfig c;
  c.id = "store";
  c.name = "local store";
  c.db_type = models::DbType::ObjectStorage;
  c.host = "127.0.0.1";
  c.port = store.port();
  c.driver_config.emplace();
  auto& s3 = c.driver_config->s3.emplace();
  s3.endpoint = store.endpoint();
  s3.region = "us-east-1";
  s3.access_key = peers::kS3rverKey;
  s3.secret_key = peers::kS3rverKey;
  s3.use_ssl = false;
  s3.path_style = true;
  const std::string id_arg = R"({"connectionId":"store"})";
  ASSERT_EQ(core.value("create_connection", R"({"config":)" + json::write(c) + "}"), "store");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first connect" : "connect after s3_disconnect");
    EXPECT_TRUE(core.value("connect_to_database", id_arg).is_null());
    EXPECT_EQ(core.value("get_connection_status", id_arg).at("status"), "connected");

    // The object-storage commands find the connected connection's client.
    auto buckets = core.value("s3_list_buckets", id_arg);
    ASSERT_TRUE(buckets.is_array());
    ASSERT_EQ(buckets.as_array().size(), 1u);
    EXPECT_EQ(buckets.as_array()[0].at("name"), "tree-bucket");
    EXPECT_TRUE(core.value("s3_test_connection", id_arg).as_bool());
    if (round == 0) core.value("s3_disconnect", id_arg);
  }

  // The tree: buckets under the connection node, then folders before files, then a folder's files.
  auto top =
      core.value("get_tree_children",
                 R"({"connectionId":"store","parentNodeId":"store","nodeType":"Connection"})");
  EXPECT_EQ(ids(top), std::vector<std::string>{"bucket_tree-bucket"});
  ASSERT_TRUE(top.is_array() && !top.as_array().empty());
  const auto& bucket = top.as_array()[0].as_object();
  EXPECT_EQ(bucket.at("nodeType"), "storage_bucket");
  boost::json::object expand{{"connectionId", "store"},
                             {"parentNodeId", bucket.at("id")},
                             {"nodeType", "StorageBucket"},
                             {"metadata", bucket.at("metadata")}};
  auto level = core.value("get_tree_children", json::write_value(expand));
  EXPECT_EQ(ids(level),
            (std::vector<std::string>{"folder_tree-bucket_a", "file_tree-bucket_top.txt"}));
  ASSERT_TRUE(level.is_array() && level.as_array().size() == 2);
  const auto& folder = level.as_array()[0].as_object();
  expand["parentNodeId"] = folder.at("id");
  expand["nodeType"] = "Folder";
  expand["metadata"] = folder.at("metadata");
  EXPECT_EQ(ids(core.value("get_tree_children", json::write_value(expand))),
            (std::vector<std::string>{"file_tree-bucket_a/x.txt", "file_tree-bucket_a/y.txt"}));

  // A caller that sends each node's own kind back reaches the same levels.
  expand["parentNodeId"] = bucket.at("id");
  expand["nodeType"] = bucket.at("nodeType");
  expand["metadata"] = bucket.at("metadata");
  EXPECT_EQ(ids(core.value("get_tree_children", json::write_value(expand))),
            (std::vector<std::string>{"folder_tree-bucket_a", "file_tree-bucket_top.txt"}));
  EXPECT_EQ(folder.at("nodeType"), "folder");
  expand["parentNodeId"] = folder.at("id");
  expand["nodeType"] = folder.at("nodeType");
  expand["metadata"] = folder.at("metadata");
  EXPECT_EQ(ids(core.value("get_tree_children", json::write_value(expand))),
            (std::vector<std::string>{"file_tree-bucket_a/x.txt", "file_tree-bucket_a/y.txt"}));

  // The top level of an object store is its connection node's children, not a tree of its own.
  EXPECT_NE(core.fails("get_tree_nodes", id_arg).find("此操作暂不支持对象存储"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::app
