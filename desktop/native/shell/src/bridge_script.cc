#include <nlohmann/json.hpp>

#include "shell.h"

namespace wrenbox_desktop_lib {
namespace {

// The page side of the bridge. Messages carry the window's token, which lives only in
// this closure: frames of other origins can reach the message handler but cannot read it.
// Replies are {"ok": true, "value": ...} or {"ok": false, "error": "..."} as JSON text.
constexpr const char* kBridgeTemplate = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wrenbox;
  if (!handler || window.__WRENBOX_SHELL__) return;
  const label = __LABEL__;
  const token = __TOKEN__;
  const listeners = new Map();
  const send = (kind, name, args) =>
    handler.postMessage({ token, kind, name: String(name), args: args === undefined || args === null ? {} : args })
      .then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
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
