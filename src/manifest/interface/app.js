"use strict";
// The desktop page: calls commands and receives events through the command channel.
(() => {
  const $ = (id) => document.getElementById(id);
  const channel = window.quorvantaChannel;
  const windowLabel = encodeURIComponent(channel.window);

  async function call(name, args) {
    const res = await fetch(channel.origin + "/ipc/" + encodeURIComponent(name) +
                            "?window=" + windowLabel, {
      method: "POST",
      headers: { "Content-Type": "application/json", "Authorization": "Bearer " + channel.token },
      body: args,
      credentials: "omit",
    });
    return res.status + " " + (await res.text());
  }
  window.quorvantaCall = call;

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
  const ws = new WebSocket(channel.origin.replace(/^http/, "ws") + "/events?window=" + windowLabel +
                           "&token=" + encodeURIComponent(channel.token));
  ws.onopen = () => { state.textContent = "已连接"; state.className = "state ok"; };
  ws.onclose = () => { state.textContent = "已断开"; state.className = "state bad"; };
  ws.onmessage = (msg) => {
    const item = document.createElement("li");
    item.className = "event";
    item.textContent = msg.data;
    $("events").prepend(item);
  };
})();
