// The extensions screen in Chromium against the real core: a plugin installed with its
// permissions shown, switched off and on and uninstalled; API integrations made from a template
// and tested against httpbin; webhooks delivered to the receiver, which checks each signature;
// an automation rule made, run with its action statuses, edited and switched off; and no
// secret the person typed ever coming back into the page. Controls are found by role and name.
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";
import { call, env, openPage, origin, screenshot, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-extensions-");

const httpbin = `http://127.0.0.1:${env("QV_HTTPBIN_PORT")}`;
const receiver = `http://127.0.0.1:${env("QV_WEBHOOK_PORT")}`;
const webhookSecret = env("QV_WEBHOOK_SECRET");
const closedPort = env("QV_CLOSED_PORT");
const bearerToken = "qv-bearer-token-8c2d41";
const basicPassword = "qv-basic-pw-77a1";

async function received() {
  return (await fetch(`${receiver}/__requests`)).json();
}

describe("extensions", () => {
  let browser;
  let page;
  // Every answer of the core's list commands, to look for secrets in.
  const listed = [];

  before(async () => {
    await setLanguage("en-US");
    ({ browser, page } = await openPage("extensions", {
      step: it,
      prepare: (page) => {
        page.on("response", async (r) => {
          if (/\/ipc\/get_(webhooks|api_integrations|installed_plugins|automation_rules)/.test(r.url())) listed.push(await r.text().catch(() => ""));
        });
      },
    }));
    await page.getByRole("menubar").waitFor();
  });
  after(async () => {
    await browser?.close();
  });

  const dialog = () => page.getByRole("dialog").last();
  const section = (name) => page.getByRole("tab", { name, exact: true }).click();
  const item = (list, name) => page.getByRole("list", { name: list }).getByRole("listitem").filter({ has: page.getByRole("heading", { name, exact: true }) });

  it("opens from the menu and from the area bar", async () => {
    await page.getByRole("menubar").getByRole("menuitem", { name: "Tools", exact: true }).click();
    await page.getByRole("menu", { name: "Tools" }).getByRole("menuitem", { name: "Extensions Manager" }).click();
    await page.getByRole("heading", { name: "Extensions", level: 1 }).waitFor();
    assert.equal(await page.getByRole("tab", { name: "Plugins" }).getAttribute("aria-selected"), "true");
    await page.getByRole("button", { name: "Close Extensions", exact: true }).click();
    await page.getByRole("heading", { name: "Extensions", level: 1 }).waitFor({ state: "hidden" });
    await page.getByRole("navigation", { name: "Areas" }).getByRole("button", { name: "Extensions" }).click();
    await page.getByRole("heading", { name: "Extensions", level: 1 }).waitFor();
  });

  it("installs a plugin with its permissions shown, switches it and uninstalls it", async () => {
    await section("Plugins");
    await page.getByText("No plugin is installed.").waitFor();
    await page.getByRole("button", { name: "Install plugin" }).click();
    const d = dialog();
    await d.getByLabel("Name", { exact: true }).fill("Line counter");
    await d.getByLabel("Author").fill("QV tests");
    await d.getByRole("button", { name: "Add permission" }).click();
    await d.getByLabel("Permission kind 1").selectOption({ label: "Network" });
    await d.getByLabel("Permission scope 1").fill("127.0.0.1");
    await d.getByLabel("Permission description 1").fill("reports counts");
    await d.getByRole("button", { name: "Add permission" }).click();
    await d.getByLabel("Permission kind 2").selectOption({ label: "Files" });
    await d.getByLabel("Permission scope 2").fill("~/counts");
    await d.getByRole("button", { name: "Add hook" }).click();
    await d.getByLabel("Hook event 1").fill("query_completed");
    await d.getByLabel("Hook handler 1").fill("count");
    // The form's own check first: a priority that is no 32-bit integer.
    await d.getByLabel("Hook priority 1").fill("1.5");
    await d.getByRole("button", { name: "Install", exact: true }).click();
    await d.getByRole("alert").getByText("The hook priority 1.5 is not a whole number").waitFor();
    await d.getByLabel("Hook priority 1").fill("-5");
    await d.getByLabel("Configuration (JSON object)").fill('{"limit": 10}');
    await screenshot(page, "en-US-extensions-plugin-form");
    await d.getByRole("button", { name: "Install", exact: true }).click();
    await d.waitFor({ state: "hidden" });

    const li = item("Plugins", "Line counter");
    const table = li.getByRole("table", { name: "Permissions of Line counter" });
    await table.waitFor();
    const rows = await table.getByRole("row").allInnerTexts();
    assert.deepEqual(rows.slice(1).map((r) => r.split("\t").map((c) => c.trim())), [
      ["Network", "127.0.0.1", "reports counts"],
      ["Files", "~/counts", ""],
    ]);
    await li.getByText("query_completed → count (-5)").waitFor();
    const [stored] = await call("get_installed_plugins");
    assert.equal(stored.name, "Line counter");
    assert.deepEqual(stored.config, { limit: 10 });
    assert.deepEqual(stored.hooks, [{ event: "query_completed", handler: "count", priority: -5 }]);

    const enabled = li.getByRole("checkbox", { name: "Line counter enabled" });
    assert.equal(await enabled.isChecked(), true);
    await enabled.uncheck();
    await until(async () => (await call("get_installed_plugins"))[0].enabled === false, "the plugin switched off");
    await li.getByText("Off", { exact: true }).waitFor();
    await enabled.check();
    await until(async () => (await call("get_installed_plugins"))[0].enabled === true, "the plugin switched on");
    await screenshot(page, "en-US-extensions-plugins");

    await li.getByRole("button", { name: "Uninstall Line counter" }).click();
    const ask = dialog();
    await ask.getByText("Uninstall the plugin “Line counter” 1.0.0?").waitFor();
    await ask.getByRole("button", { name: "Uninstall", exact: true }).click();
    await page.getByText("No plugin is installed.").waitFor();
    assert.deepEqual(await call("get_installed_plugins"), []);
  });

  it("reads a plugin's description file into the form, and shows the core's refusal of it", async () => {
    await page.getByRole("button", { name: "Install plugin" }).click();
    const d = dialog();
    const description = {
      id: "lister",
      name: "Lister",
      version: "2.1.0",
      description: "lists things",
      author: "QV",
      enabled: false,
      config: { depth: 2 },
      permissions: [{ permission_type: "File", scope: "~/lists", description: "reads lists" }],
      hooks: [{ event: "startup", handler: "init", priority: 1 }],
    };
    await d.getByLabel("Read a description file").setInputFiles({ name: "lister.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(description)) });
    // The page reads the file after the choice: the form fills in a moment later.
    await until(async () => (await d.getByLabel("Name", { exact: true }).inputValue()) === "Lister", "the description read");
    assert.equal(await d.getByLabel("Permission kind 1").inputValue(), "File");
    assert.equal(await d.getByLabel("Hook priority 1").inputValue(), "1");
    await d.getByRole("button", { name: "Install", exact: true }).click();
    await d.getByRole("alert").getByText("Invalid permission type: File", { exact: true }).waitFor();
    await d.getByLabel("Permission kind 1").selectOption({ label: "Files" });
    await d.getByRole("button", { name: "Install", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    const li = item("Plugins", "Lister");
    await li.getByRole("table", { name: "Permissions of Lister" }).getByText("~/lists").waitFor();
    assert.equal(await li.getByRole("checkbox", { name: "Lister enabled" }).isChecked(), false);
    const [stored] = await call("get_installed_plugins");
    assert.deepEqual([stored.id, stored.config, stored.permissions[0].permission_type], ["lister", { depth: 2 }, "file"]);
    await li.getByRole("button", { name: "Uninstall Lister" }).click();
    await dialog().getByRole("button", { name: "Uninstall", exact: true }).click();
    await page.getByText("No plugin is installed.").waitFor();
  });

  it("tests API integrations against httpbin and shows each answer", async () => {
    await section("API integrations");
    await page.getByRole("button", { name: "New API integration" }).click();
    let d = dialog();
    // The core's template fills the form.
    const template = d.getByLabel("Start from a template");
    const label = await template.locator("option").nth(1).textContent();
    await template.selectOption({ label });
    assert.match(await d.getByLabel("Address").inputValue(), /^http:\/\/[^/]+:3000\/api\/datasources\/proxy\/1\/write$/);
    assert.equal(await d.getByLabel("Authentication").inputValue(), "bearer");

    await d.getByLabel("Name", { exact: true }).fill("httpbin basic");
    await d.getByLabel("Address").fill(`${httpbin}/basic-auth/qvuser/${basicPassword}`);
    await d.getByLabel("Authentication").selectOption({ label: "User name and password" });
    await d.getByLabel("User name").fill("qvuser");
    // A wrong password first: the server's 401 is an answer, shown as one.
    await d.getByLabel("Password", { exact: true }).fill("wrong-password");
    await d.getByRole("button", { name: "Test", exact: true }).click();
    await d.getByRole("status", { name: "Test answer" }).getByText("HTTP 401: not a success").waitFor();
    await d.getByLabel("Password", { exact: true }).fill(basicPassword);
    await d.getByRole("button", { name: "Test", exact: true }).click();
    const answer = d.getByRole("status", { name: "Test answer" });
    await answer.getByText("HTTP 200: success").waitFor();
    assert.deepEqual(JSON.parse(await answer.getByLabel("Answer body").textContent()), { authenticated: true, user: "qvuser" });
    await screenshot(page, "en-US-extensions-integration-form");
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.waitFor({ state: "hidden" });

    const li = item("API integrations", "httpbin basic");
    await li.getByText("credentials set").waitFor();
    await li.getByRole("button", { name: "Test httpbin basic" }).click();
    // The stored credentials, which the page only has masked, are used by the core.
    await li.getByRole("status", { name: "Test answer of httpbin basic" }).getByText("HTTP 200: success").waitFor();

    // An edit tests with the stored credentials, which the form leaves empty.
    await li.getByRole("button", { name: "Edit httpbin basic" }).click();
    d = dialog();
    assert.equal(await d.getByLabel("Password", { exact: true }).inputValue(), "");
    assert.equal(await d.getByLabel("User name").inputValue(), "");
    await d.getByLabel("Kind").fill("httpbin");
    await d.getByRole("button", { name: "Test", exact: true }).click();
    await d.getByRole("status", { name: "Test answer" }).getByText("HTTP 200: success").waitFor();
    await d.getByRole("button", { name: "Save", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    await li.getByText("httpbin", { exact: true }).waitFor();

    // A server that echoes the token: the form shows it masked.
    await page.getByRole("button", { name: "New API integration" }).click();
    d = dialog();
    await d.getByLabel("Name", { exact: true }).fill("httpbin bearer");
    await d.getByLabel("Address").fill(`${httpbin}/bearer`);
    await d.getByLabel("Authentication").selectOption({ label: "Bearer token" });
    await d.getByLabel("Token").fill(bearerToken);
    await d.getByRole("button", { name: "Add header" }).click();
    await d.getByLabel("Header name 1").fill("X-Api-Key");
    assert.equal(await d.getByLabel("Header value 1").getAttribute("type"), "password");
    await d.getByLabel("Header value 1").fill("qv-header-key-0042");
    await d.getByRole("button", { name: "Test", exact: true }).click();
    const echoed = d.getByRole("status", { name: "Test answer" });
    await echoed.getByText("HTTP 200: success").waitFor();
    const body = await echoed.getByLabel("Answer body").textContent();
    assert.deepEqual(JSON.parse(body), { authenticated: true, token: "********" });
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    await item("API integrations", "httpbin bearer").getByText("X-Api-Key: ********").waitFor();

    // Nothing answers: the core's own words, and nothing is stored.
    await page.getByRole("button", { name: "New API integration" }).click();
    d = dialog();
    await d.getByLabel("Name", { exact: true }).fill("nobody there");
    await d.getByLabel("Address").fill(`http://127.0.0.1:${closedPort}/health`);
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.getByRole("alert").getByText(/^API connection test failed: /).waitFor();
    await d.getByRole("button", { name: "Cancel" }).click();
    const names = (await call("get_api_integrations")).map((x) => x.name).sort();
    assert.deepEqual(names, ["httpbin basic", "httpbin bearer"]);

    const li2 = item("API integrations", "httpbin basic");
    await li2.getByRole("checkbox", { name: "httpbin basic enabled" }).uncheck();
    await until(async () => (await call("get_api_integrations")).find((x) => x.name === "httpbin basic").enabled === false, "the integration switched off");
    await screenshot(page, "en-US-extensions-integrations");
  });

  it("delivers webhooks to the receiver and shows each outcome", async () => {
    await section("Webhooks");
    await page.getByRole("button", { name: "New webhook" }).click();
    let d = dialog();
    const template = d.getByLabel("Start from a template");
    await template.selectOption({ label: await template.locator("option").nth(1).textContent() });
    assert.match(await d.getByLabel("Delivery address").inputValue(), /^https:\/\/[^/]+\/services\/\.\.\.$/);
    assert.equal(await d.getByLabel("Events").inputValue(), "query_completed, alert_triggered");
    await d.getByLabel("Name", { exact: true }).fill("receiver ok");
    await d.getByLabel("Delivery address").fill(`${receiver}/status/204?tag=ok`);
    await d.getByLabel("Signing secret", { exact: true }).fill(webhookSecret);
    await d.getByRole("button", { name: "Add header" }).click();
    await d.getByLabel("Header name 1").fill("X-Source");
    await d.getByLabel("Header value 1").fill("quorvanta");
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.waitFor({ state: "hidden" });

    const ok = item("Webhooks", "receiver ok");
    await ok.getByText(`${receiver}/********`).waitFor();
    await ok.getByText(/ · signed · /).waitFor();
    await page.getByLabel("Show full addresses").check();
    await ok.getByText(`${receiver}/status/204?tag=ok`).waitFor();

    await ok.getByRole("button", { name: "Test delivery of receiver ok" }).click();
    d = dialog();
    await d.getByLabel("Event", { exact: true }).selectOption("alert_triggered");
    await d.getByLabel("Payload (JSON)").fill('{"b": 2, "a": 1}');
    await d.getByRole("button", { name: "Send" }).click();
    await d.getByRole("status", { name: "Delivery status" }).getByText("Delivered: the receiver accepted “alert_triggered”.").waitFor();
    await screenshot(page, "en-US-extensions-delivery");
    await d.getByRole("button", { name: "Close" }).first().click();
    await ok.getByRole("status", { name: "Delivery status" }).waitFor();

    const hooks = (await received()).filter((r) => r.line.includes("tag=ok"));
    assert.equal(hooks.length, 1);
    assert.deepEqual(hooks[0].signatures.map((s) => s.valid), [true]);
    const sent = JSON.parse(hooks[0].body);
    assert.equal(sent.event, "alert_triggered");
    assert.deepEqual(sent.data, { a: 1, b: 2 });
    assert.ok(hooks[0].headers.some(([k, v]) => k === "X-Source" && v === "quorvanta"));

    // An edit keeps the secret it never shows, and asks for it again for another server.
    await ok.getByRole("button", { name: "Edit receiver ok" }).click();
    d = dialog();
    assert.equal(await d.getByLabel("Signing secret", { exact: true }).inputValue(), "");
    await d.getByText("Leave empty to keep the current secret").waitFor();
    const address = d.getByLabel("Delivery address");
    const kept = await address.inputValue();
    await address.fill(kept.replace("127.0.0.1", "localhost"));
    await d.getByRole("button", { name: "Save", exact: true }).click();
    await d.getByRole("alert").getByText(/^The address now points at another server/).waitFor();
    await address.fill(kept);
    await d.getByLabel("Events").fill("query_completed, alert_triggered, report_ready");
    await d.getByRole("button", { name: "Save", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    await ok.getByText("report_ready", { exact: true }).waitFor();
    await ok.getByText(/ · signed · /).waitFor();
    await ok.getByRole("button", { name: "Test delivery of receiver ok" }).click();
    d = dialog();
    await d.getByLabel("Event", { exact: true }).selectOption("report_ready");
    await d.getByRole("button", { name: "Send" }).click();
    await d.getByRole("status", { name: "Delivery status" }).getByText("Delivered: the receiver accepted “report_ready”.").waitFor();
    await d.getByRole("button", { name: "Close" }).first().click();
    const again = (await received()).filter((r) => r.line.includes("tag=ok"));
    assert.equal(again.length, 2);
    assert.equal(JSON.parse(again[1].body).event, "report_ready");
    assert.deepEqual(again[1].signatures.map((s) => s.valid), [true]);

    // A receiver that fails: the core's words.
    await page.getByRole("button", { name: "New webhook" }).click();
    d = dialog();
    await d.getByLabel("Name", { exact: true }).fill("receiver fails");
    await d.getByLabel("Delivery address").fill(`${receiver}/status/500?tag=bad`);
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    const failing = item("Webhooks", "receiver fails");
    await failing.getByText("not signed").waitFor();
    await failing.getByRole("button", { name: "Test delivery of receiver fails" }).click();
    d = dialog();
    await d.getByRole("button", { name: "Send" }).click();
    await d.getByRole("alert", { name: "Delivery status" }).getByText("Webhook send failed: 500 Internal Server Error").waitFor();
    await d.getByRole("button", { name: "Close" }).first().click();

    // Switched off: nothing is sent, and the page says why.
    await ok.getByRole("checkbox", { name: "receiver ok enabled" }).uncheck();
    await ok.getByText("Off", { exact: true }).waitFor();
    await ok.getByRole("button", { name: "Test delivery of receiver ok" }).click();
    d = dialog();
    await d.getByRole("button", { name: "Send" }).click();
    await d.getByText("Not sent: the webhook is switched off.").waitFor();
    await d.getByRole("button", { name: "Close" }).first().click();
    assert.equal((await received()).filter((r) => r.line.includes("tag=ok")).length, 2);
    await screenshot(page, "en-US-extensions-webhooks");
  });

  it("runs an automation rule and shows each action's status as the core reports it", async () => {
    await section("Automation rules");
    await page.getByRole("button", { name: "New rule" }).click();
    let d = dialog();
    const template = d.getByLabel("Start from a template");
    await template.selectOption({ label: await template.locator("option").nth(1).textContent() });
    assert.equal(await d.getByLabel("Trigger kind").inputValue(), "schedule");
    assert.deepEqual(JSON.parse(await d.getByLabel("Trigger settings (JSON object)").inputValue()), { schedule: "0 9 * * 1" });
    assert.equal(await d.getByLabel("Action kind 1").inputValue(), "send_email");
    await d.getByLabel("Name", { exact: true }).fill("weekly report");
    await d.getByRole("button", { name: "Add action" }).click();
    await d.getByLabel("Action kind 2").fill("webhook");
    await d.getByLabel("Action settings 2 (JSON object)").fill('{"webhook": "receiver ok"}');
    await d.getByRole("button", { name: "Add action" }).click();
    await d.getByLabel("Action kind 3").fill("query");
    await d.getByRole("button", { name: "Add condition" }).click();
    await d.getByLabel("Condition field 1").fill("cpu");
    // A condition value that is no JSON: the form says so before anything is sent.
    await d.getByLabel("Condition value 1 (JSON)").fill("{oops");
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.getByRole("alert").getByText(/^conditions\[1\]\.value is not valid JSON/).waitFor();
    await d.getByLabel("Condition value 1 (JSON)").fill("90");
    await screenshot(page, "en-US-extensions-rule-form");
    await d.getByRole("button", { name: "Create", exact: true }).click();
    await d.waitFor({ state: "hidden" });

    const li = item("Automation rules", "weekly report");
    await li.getByText("runs: 0").waitFor();
    await li.getByRole("button", { name: "Run weekly report" }).click();
    const table = li.getByRole("table", { name: "Action statuses of weekly report" });
    await table.waitFor();
    const core = (await table.getByRole("row").allInnerTexts()).slice(1).map((r) => r.split("\t").map((c) => c.trim()));
    assert.deepEqual(core.map((r) => r.slice(0, 2)), [["1", "send_email"], ["2", "webhook"], ["3", "query"]]);
    assert.deepEqual(core.map((r) => r[2]), ["unknown action kind", "known action, not carried out", "known action, not carried out"]);
    await li.getByText("Run recorded; runs before this one: 0.").waitFor();
    await li.getByText("runs: 1").waitFor();
    await screenshot(page, "en-US-extensions-rules");

    // An edit keeps the runs counted so far.
    await li.getByRole("button", { name: "Edit weekly report" }).click();
    d = dialog();
    assert.equal(await d.getByLabel("Condition value 1 (JSON)").inputValue(), "90");
    await d.getByLabel("Description").fill("every Monday at nine");
    await d.getByRole("button", { name: "Save", exact: true }).click();
    await d.waitFor({ state: "hidden" });
    await li.getByText("every Monday at nine").waitFor();
    const [rule] = await call("get_automation_rules");
    assert.equal(rule.execution_count, 1);
    assert.deepEqual(rule.conditions, [{ condition_type: "threshold", operator: ">", value: 90, field: "cpu" }]);

    await li.getByRole("checkbox", { name: "weekly report enabled" }).uncheck();
    await li.getByText("Off", { exact: true }).waitFor();
    await li.getByRole("button", { name: "Run weekly report" }).click();
    await li.getByRole("alert").getByText("Automation rule is disabled").waitFor();
  });

  it("never brings a typed secret back into the page", async () => {
    for (const name of ["Webhooks", "API integrations"]) {
      await section(name);
      await page.getByRole("list", { name }).getByRole("listitem").first().waitFor();
    }
    const secrets = [webhookSecret, bearerToken, basicPassword, "qv-header-key-0042"];
    const html = await page.content();
    const values = await page.evaluate(() => [...document.querySelectorAll("input, textarea")].map((e) => e.value));
    for (const s of secrets) {
      // The basic-auth address carries its password in the path, as httpbin wants it.
      if (s !== basicPassword) assert.ok(!html.includes(s), `the page shows ${s}`);
      assert.ok(!values.some((v) => v.includes(s)), `a field holds ${s}`);
    }
    assert.ok(listed.length > 0);
    for (const text of listed) for (const s of [webhookSecret, bearerToken, "qv-header-key-0042"]) assert.ok(!text.includes(s), `a list answer carries ${s}`);
  });

  it("shows the screen in Chinese", async () => {
    await setLanguage("zh-CN");
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    await page.getByRole("navigation").getByRole("button", { name: "扩展" }).click();
    await page.getByRole("heading", { name: "扩展", level: 1 }).waitFor();
    await page.getByRole("tab", { name: "Webhook" }).click();
    await item("Webhook", "receiver ok").waitFor();
    await screenshot(page, "zh-CN-extensions-webhooks");
    await page.getByRole("tab", { name: "自动化规则" }).click();
    await item("自动化规则", "weekly report").getByText("已停用").waitFor();
    await screenshot(page, "zh-CN-extensions-rules");
    assert.deepEqual(browser.refusals(), []);
  });
});
