// The updates area: its screen, the menu's "check for updates", and the check at start when
// the updater's settings ask for it.
import { effect } from "@preact/signals";
import { cataloguesComplete, ready, t } from "../../stores/i18n";
import { notify } from "../../stores/notices";
import { registerActions, registerScreen } from "../../stores/registry";
import { openScreenTab } from "../../stores/tabs";
import { checkAtStart, checkNow } from "./state";
import { UpdatesScreen } from "./UpdatesScreen";
import "./updates.css";

registerScreen({ id: "updates", titleKey: "updates.title", icon: "⇪", render: () => <UpdatesScreen /> });

export function openUpdates(): void {
  openScreenTab("updates", t("updates.title"));
}

registerActions({
  check_updates: () => {
    openUpdates();
    void checkNow();
  },
});

// Once the page has its texts: a quiet check, announced only when a version not skipped waits.
let started = false;
effect(() => {
  if (!ready.value || started) return;
  started = true;
  void checkAtStart()
    .then(async (found) => {
      if (!found) return;
      // The area's catalogue may arrive after the answer: the notice waits for it.
      await cataloguesComplete();
      notify("info", t("updates.startNotice", { version: found.latest_version }), 15000);
    })
    .catch(() => undefined);
});
