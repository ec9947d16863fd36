/*
 * Assembles one static HTML page from three literals, with its script inline, and computes the
 * hash by which a Content-Security-Policy can admit that script. In the browser the page posts
 * commands to /ipc/ and lists what arrives on a WebSocket at /events. The page is built once and
 * then shared by reference.
 */
#include "shell/page.hpp"

#include <string_view>

#include "utils/base64.hpp"
#include "utils/digest.hpp"

namespace quorvanta::shell {

namespace {

constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvanta 命令通道</title>
<style>
  body { font: 14px/1.5 system-ui, sans-serif; margin: 2rem; color: #1d2330; background: #f6f7f9; }
  h1 { font-size: 1.3rem; margin: 0 0 1rem; }
  section { background: #fff; border: 1px solid #d9dde3; border-radius: 6px; padding: 1rem; margin-bottom: 1rem; }
  h2 { font-size: 1rem; margin: 0 0 .5rem; }
  pre, code { font: 12px/1.4 ui-monospace, monospace; }
  pre { background: #f0f2f5; padding: .5rem; white-space: pre-wrap; word-break: break-all; margin: .5rem 0 0; }
  input, textarea, button { font: inherit; }
  input, textarea { width: 100%; box-sizing: border-box; margin-bottom: .5rem; }
  #events { list-style: none; padding: 0; margin: .5rem 0 0; max-height: 24rem; overflow: auto; }
  #events li { border-top: 1px solid #eceef1; padding: .25rem 0; }
  .state { font-weight: 600; }
  .ok { color: #1a7f37; } .bad { color: #cf222e; }
</style>
</head>
<body>
<h1>Quorvanta 命令通道</h1>
<section>
  <h2>平台信息 <code>get_platform_info</code></h2>
  <pre id="platform">请求中…</pre>
</section>
<section>
  <h2>调用命令</h2>
  <form id="call">
    <input id="name" placeholder="命令名称" value="is_builtin_update_supported" autocomplete="off">
    <textarea id="args" rows="3" placeholder="参数 (JSON 对象)">{}</textarea>
    <button type="submit">发送</button>
  </form>
  <pre id="answer"></pre>
</section>
<section>
  <h2>事件 <code>main</code> <span id="ws" class="state">连接中…</span></h2>
  <ul id="events"></ul>
</section>
)html";

// The hash covers this literal byte for byte, including the newline after the opening delimiter.
// The text must not contain a closing script tag, which would end the element early. Replies and
// events are written through textContent, so markup in them shows as plain text.
constexpr std::string_view kScript = R"js(
"use strict";
const $ = (id) => document.getElementById(id);
if (location.search) history.replaceState(null, "", location.pathname);

async function call(name, args) {
  const res = await fetch("/ipc/" + encodeURIComponent(name), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: args,
    credentials: "same-origin",
  });
  return res.status + " " + (await res.text());
}

call("get_platform_info", "{}")
  .then((text) => { $("platform").textContent = text; })
  .catch((e) => { $("platform").textContent = "失败: " + e; });

$("call").addEventListener("submit", (ev) => {
  ev.preventDefault();
  $("answer").textContent = "请求中…";
  call($("name").value.trim(), $("args").value)
    .then((text) => { $("answer").textContent = text; })
    .catch((e) => { $("answer").textContent = "失败: " + e; });
});

const state = $("ws");
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                         "/events?window=main");
ws.onopen = () => { state.textContent = "已连接"; state.className = "state ok"; };
ws.onclose = () => { state.textContent = "已断开"; state.className = "state bad"; };
ws.onmessage = (msg) => {
  const item = document.createElement("li");
  item.textContent = new Date().toLocaleTimeString() + "  " + msg.data;
  $("events").prepend(item);
};
)js";

constexpr std::string_view kTail = "</body>\n</html>\n";

Page build() {
  Page page;
  // The 32 spare bytes cover the two script tags and a newline, 18 characters in all, so the
  // appends fit the reserved space.
  page.html.reserve(kHead.size() + kScript.size() + kTail.size() + 32);
  // The script comes after the markup because it looks up its elements as soon as it runs. Nothing
  // may be added between the tags and the script, or the hash no longer matches.
  page.html.append(kHead).append("<script>").append(kScript).append("</script>\n").append(kTail);
  // The policy expects the hash in single quotes, taken over the element's text without its tags.
  page.script_source = "'sha256-" + utils::base64_encode(utils::sha256(kScript)) + "'";
  return page;
}

}  // namespace

const Page& index_page() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one build.
  static const Page page = build();
  return page;
}

}  // namespace quorvanta::shell
