// The extensions area: its screen in the area bar, and the menu's "extensions" item.
import { t } from "../../stores/i18n";
import { registerActions, registerScreen } from "../../stores/registry";
import { openScreenTab } from "../../stores/tabs";
import { ExtensionsScreen } from "./ExtensionsScreen";
import "./extensions.css";

registerScreen({ id: "extensions", titleKey: "extensions.title", icon: "⊞", bar: true, render: () => <ExtensionsScreen /> });

const open = () => void openScreenTab("extensions", t("extensions.title"));
registerActions({ extensions: open, "navigate:/extensions": open });
