// The connection area's items in a connection's menu.
import { registerConnectionMenu } from "../../stores/registry";
import { openDetails } from "./dialogs/DetailsDialog";

registerConnectionMenu({ id: "connection-details", labelKey: "connections.details.open", when: () => true, run: (c) => openDetails(c) });
