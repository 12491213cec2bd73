#include <nlohmann/json.hpp>

#include "shell.h"

namespace wrenbox_desktop_lib {
namespace {

// The page side of the bridge. Messages carry the window's token, which lives only in
// this closure: frames of other origins can reach the message handler but cannot read it.
// Each message carries an id that names this page and the message; the program answers by
// calling __WRENBOX_SHELL_ANSWER__ with that id and the reply, {"ok": true, "value": ...}
// or {"ok": false, "error": "..."} as JSON text. A message is settled once: the first
// answer takes its place in `waiting`, and an answer for an id this page does not wait
// for (a second one, or one meant for the page before a reload) is dropped.
constexpr const char* kBridgeTemplate = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wrenbox;
  if (!handler || window.__WRENBOX_SHELL__) return;
  const label = __LABEL__;
  const token = __TOKEN__;
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (part) => part.toString(36)).join("");
  let sent = 0;
  const waiting = new Map();
  const settle = (id) => {
    const waiter = waiting.get(id);
    waiting.delete(id);
    return waiter;
  };
  const listeners = new Map();
  const send = (kind, name, args) =>
    new Promise((resolve, reject) => {
      const id = page + "-" + ++sent;
      waiting.set(id, { resolve, reject });
      const refused = (failure) => {
        const waiter = settle(id);
        if (waiter) waiter.reject(failure && failure.message !== undefined ? failure.message : String(failure));
      };
      try {
        Promise.resolve(
          handler.postMessage({ token, id, kind, name: String(name), args: args === undefined || args === null ? {} : args })
        ).catch(refused);
      } catch (failure) {
        refused(failure);
      }
    });
  const answer = (id, replyText) => {
    const waiter = settle(id);
    if (!waiter) return false;
    let reply = null;
    try { reply = JSON.parse(replyText); } catch (failure) { reply = { ok: false, error: "The answer could not be read." }; }
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.error);
    return true;
  };
  const bridge = {
    windowLabel: label,
    paintsInSoftware: __SOFTWARE__,
    invoke: (command, args) => send("invoke", command, args),
    call: (fn, args) => send("call", fn, args),
    listen: (event, handler) =>
      send("call", "event:listen", { event }).then((id) => {
        listeners.set(id, { event, handler });
        return id;
      }),
    unlisten: (event, id) => {
      listeners.delete(id);
      return send("call", "event:unlisten", { event, id }).then(() => undefined);
    },
  };
  const deliver = (event, payloadText) => {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (failure) { payload = null; }
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try { listener.handler({ event, payload }); } catch (failure) { console.error(failure); }
    }
  };
  Object.defineProperty(window, "__WRENBOX_SHELL__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__WRENBOX_SHELL_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__WRENBOX_SHELL_ANSWER__", { value: answer });
  // A double press on a drag region's own surface toggles maximised; one on anything inside
  // the region (its title text, an icon, a control) does not.
  document.addEventListener("dblclick", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (target.getAttribute("data-wrenbox-drag-region") !== "true") return;
    bridge.call("window:internal_toggle_maximize").catch(() => undefined);
  }, true);
})();)js";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view token, bool paints_in_software) {
  using nlohmann::json;
  std::string script = kBridgeTemplate;
  // Fixed words first, so that no text of the token or label is taken for a placeholder.
  replace_all(script, "__SOFTWARE__", paints_in_software ? "true" : "false");
  replace_all(script, "__TOKEN__", json(token).dump(-1, ' ', true, json::error_handler_t::replace));
  replace_all(script, "__LABEL__", json(label).dump(-1, ' ', true, json::error_handler_t::replace));
  return script;
}

}  // namespace wrenbox_desktop_lib
