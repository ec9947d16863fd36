// The node builders shared by the InfluxDB tree levels and the wire form of a small tree.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "database/client.hpp"
#include "database/influxdb/tree_nodes.hpp"
#include "utils/json/text_document.hpp"
#include "utils/json/writer.hpp"

namespace quorvanta::database {
namespace {

using models::TreeNode;
using models::TreeNodeType;

// Reads full_metadata() and not the metadata member alone, so facts are included. The comparison
// is on text, so the key order counts too.
std::string metadata_of(const TreeNode& node) {
  return json::write_value(boost::json::value(node.full_metadata()));
}

// Ids join a prefix and the names with underscores, except that a field appends "/field_" and its
// name to its parent's id. Parents follow different rules: a bucket points to "org_" plus the
// organization, a measurement to the bare database name, and a 3.x database has none. The system
// flag changes the node type as well as is_system.
TEST(TreeNodeBuilders, IdsKindsFlagsAndMetadata) {
  struct Case {
    const char* label;
    TreeNode node;
    std::string id;
    std::string name;
    TreeNodeType type;
    std::optional<std::string> parent;
    // The rows below fill these by position: leaf, system, expandable.
    bool leaf, system, expandable;
    std::string metadata;
  };
  const std::vector<Case> cases = {
      {"field", new_field_node("c1/measurement_db_cpu", "usage", "float"),
       "c1/measurement_db_cpu/field_usage", "usage", TreeNodeType::Field, "c1/measurement_db_cpu",
       true, false, false, R"({"fieldName":"usage","field_type":"float"})"},
      {"bucket", new_bucket_node("my_org", "b", false), "bucket_my_org_b", "b",
       TreeNodeType::Bucket, "org_my_org", false, false, true,
       R"({"bucket_name":"b","organization":"my_org"})"},
      {"system bucket", new_bucket_node("acme", "_monitoring", true), "bucket_acme__monitoring",
       "_monitoring", TreeNodeType::SystemBucket, "org_acme", false, true, true,
       R"({"bucket_name":"_monitoring","organization":"acme"})"},
      {"measurement", new_measurement_node("telegraf", "cpu"), "measurement_telegraf_cpu", "cpu",
       TreeNodeType::Measurement, "telegraf", false, false, true,
       R"({"database":"telegraf","measurement":"cpu","table":"cpu","tableName":"cpu"})"},
      // Names are not escaped in ids: a quote or a slash stays as it is.
      {"odd names", new_measurement_node("a/\"b", "m_1"), "measurement_a/\"b_m_1", "m_1",
       TreeNodeType::Measurement, "a/\"b", false, false, true,
       R"({"database":"a/\"b","measurement":"m_1","table":"m_1","tableName":"m_1"})"},
      {"3.x database", new_database3x_node("sensors", false), "db3x_sensors", "sensors",
       TreeNodeType::Database3x, std::nullopt, false, false, true, R"({"version":"3.x"})"},
      {"3.x system database", new_database3x_node("information_schema", true),
       "db3x_information_schema", "information_schema", TreeNodeType::SystemDatabase, std::nullopt,
       false, true, true, R"({"version":"3.x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.node.id, c.id);
    EXPECT_EQ(c.node.name, c.name);
    EXPECT_EQ(c.node.node_type, c.type);
    EXPECT_EQ(c.node.parent_id, c.parent);
    EXPECT_EQ(c.node.is_leaf, c.leaf);
    EXPECT_EQ(c.node.is_system, c.system);
    EXPECT_EQ(c.node.is_expandable, c.expandable);
    // The builders leave the display state unset and attach no children; the caller adds those, as
    // the next test does.
    EXPECT_FALSE(c.node.is_expanded);
    EXPECT_FALSE(c.node.is_loading);
    EXPECT_TRUE(c.node.children.empty());
    EXPECT_EQ(metadata_of(c.node), c.metadata);
  }
}

// Fixes the exact text, member order included. An absent parent is written as null, but an empty
// children list is left out altogether: neither the database node nor the field has that member.
TEST(TreeNodeWireForm, SmallTreeGolden) {
  TreeNode measurement = new_measurement_node("db", "cpu");
  // The child takes the measurement's own id as its parent, which gives
  // "measurement_db_cpu/field_v".
  measurement.children.push_back(new_field_node(measurement.id, "v", "integer"));
  const std::vector<TreeNode> tree = {new_database3x_node("db", false), measurement};
  EXPECT_EQ(json::write(tree),
            R"([{"id":"db3x_db","name":"db","nodeType":"database3x","parentId":null,)"
            R"("isLeaf":false,"isSystem":false,"isExpandable":true,"isExpanded":false,)"
            R"("isLoading":false,"metadata":{"version":"3.x"}},)"
            R"({"id":"measurement_db_cpu","name":"cpu","nodeType":"measurement","parentId":"db",)"
            R"("children":[{"id":"measurement_db_cpu/field_v","name":"v","nodeType":"field",)"
            R"("parentId":"measurement_db_cpu","isLeaf":true,"isSystem":false,)"
            R"("isExpandable":false,"isExpanded":false,"isLoading":false,)"
            R"("metadata":{"fieldName":"v","field_type":"integer"}}],)"
            R"("isLeaf":false,"isSystem":false,"isExpandable":true,"isExpanded":false,)"
            R"("isLoading":false,"metadata":{"database":"db","measurement":"cpu","table":"cpu",)"
            R"("tableName":"cpu"}}])");
}

// Facts are written among the metadata's own members, in the key order of a free object, with
// the same escaping; the pretty form carries the same values.
TEST(TreeNodeWireForm, FactsWrittenAsMetadataMembers) {
  using From = models::TreeNodeFact::From;
  // A fact stores a key and where its text comes from: Name takes the node's name, Place its
  // place. The arrays are static because the cases hold only spans over them, which do not keep
  // the arrays alive.
  static constexpr models::TreeNodeFact kOutOfOrder[] = {
      {"tableName", From::Name}, {"database", From::Place}, {"measurement", From::Name}};
  static constexpr models::TreeNodeFact kOne[] = {{"database", From::Place}};
  static constexpr models::TreeNodeFact kTwice[] = {{"k", From::Name}, {"k", From::Place}};
  struct Case {
    const char* label;
    std::string name;
    std::string place;
    std::span<const models::TreeNodeFact> facts;
    boost::json::object metadata;
    std::string written;  // from "metadata" to the node's end
  };
  const std::vector<Case> cases = {
      {"facts only, given out of order",
       "cpu",
       "db",
       kOutOfOrder,
       {},
       R"("metadata":{"database":"db","measurement":"cpu","tableName":"cpu"}})"},
      {"facts among members",
       "cpu",
       "db",
       kOne,
       {{"is_system", true}, {"count", 3}, {"a", "x"}},
       R"("metadata":{"a":"x","count":3,"database":"db","is_system":true}})"},
      {"texts to escape",
       "a\"b\n",
       "c\\d\x01",
       kOutOfOrder,
       {},
       R"("metadata":{"database":"c\\d\u0001","measurement":"a\"b\n","tableName":"a\"b\n"}})"},
      {"one key twice: the last", "n", "p", kTwice, {}, R"("metadata":{"k":"p"}})"},
      {"no facts", "n", "p", {}, {{"version", "3.x"}}, R"("metadata":{"version":"3.x"}})"},
      {"nothing", "n", "p", {}, {}, R"("metadata":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TreeNode node = TreeNode::make("id", c.name, TreeNodeType::Measurement);
    node.facts = c.facts;
    node.place = c.place;
    node.metadata = c.metadata;
    const std::string written = models::write_tree_nodes({node});
    ASSERT_NE(written.find(R"("metadata":)"), std::string::npos);
    // The metadata is the node's last member, so the rest of the text from there is the object,
    // the node's closing brace and the bracket of the array.
    EXPECT_EQ(written.substr(written.find(R"("metadata":)")), c.written + "]");
    // Two routes write the same list and must agree byte for byte.
    EXPECT_EQ(written, json::write(std::vector<TreeNode>{node}));
    // What the node's JSON carries is what full_metadata() holds, in any style.
    const boost::json::value compact = json::parse_value(written);
    EXPECT_EQ(compact.at(0).at("metadata"), boost::json::value(node.full_metadata()));
    json::Writer pretty(json::Writer::Style::Pretty);
    json::Traits<TreeNode>::write(pretty, node);
    // The pretty text differs in its white space, so it is compared after parsing.
    EXPECT_EQ(json::parse_value(pretty.str()), compact.at(0));
  }
}

}  // namespace
}  // namespace quorvanta::database
