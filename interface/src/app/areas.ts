// The areas beyond connections, the tree, queries and settings: each registers its screens,
// actions and menu items when imported here.
import "../areas/system";
import "../areas/help";
import "../areas/dashboards";
import "../areas/monitoring";
import "../areas/storage";
import "../areas/updates";
import "../areas/extensions";
import "../areas/transfer";
import "../areas/admin";
import "../areas/connections";
