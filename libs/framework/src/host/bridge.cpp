/*
 * Supplies both text ends of the page bridge: the script that posts calls from the page, and the
 * host functions that parse, check and answer them. The script's invoke posts JSON carrying the
 * key, parse_bridge_message splits it, bridge_refusal decides whether it may go on, and
 * reply_envelope writes the text that the script unwraps to settle its promise. These functions
 * keep no state between calls, so the caller supplies the key, window and origin to compare with.
 */
#include "host/bridge.hpp"

namespace framework::host {

// `frame_key` lands unescaped inside a JavaScript string literal, so it must hold no quotes,
// backslashes or line breaks; the hex digits of new_frame_key meet this.
std::string bridge_script(std::string_view frame_key) {
    // Kept free of eval and inline handlers: it runs under the page's policy.
    std::string script = R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__HANDLER__;
  if (!handler) return;
  const key = "__KEY__";
  const callbacks = new Map();
  let nextCallback = 1;
  const reason = (e) => (typeof e === "string" ? e : String((e && e.message) || e));
  const internals = Object.freeze({
    invoke(cmd, args, options) {
      let text;
      try {
        text = JSON.stringify({ key, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(reason(e));
      }
      return handler.postMessage(text).then(
        (reply) => {
          const envelope = JSON.parse(reply);
          if (envelope.ok) return envelope.value;
          throw envelope.error;
        },
        (e) => {
          throw reason(e);
        });
    },
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, record) {
      const fn = callbacks.get(id);
      if (fn) fn(record);
    },
  });
  Object.defineProperty(window, "__TARNEL_HOST__", { value: true, writable: false, configurable: false });
  Object.defineProperty(window, "__TARNEL_INTERNALS__", { value: internals, writable: false, configurable: false });
})();
)JS";
    // Replaces the first occurrence only, and the placeholder must be present: otherwise `at` is
    // npos and replace throws.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::size_t at = script.find(from);
        script.replace(at, from.size(), to);
    };
    replace("__HANDLER__", message_handler);
    replace("__KEY__", frame_key);
    return script;
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    auto value = support::json::parse(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(std::string("a bridge message is an object"));
    BridgeMessage m;
    // A missing or non-text key is no parse error; it stays empty and bridge_refusal turns the
    // call down.
    auto key = value->find("key");
    if (key != value->end() && key->is_string()) m.key = key->get<std::string>();
    auto cmd = value->find("cmd");
    if (cmd == value->end() || !cmd->is_string()) return std::unexpected(std::string("a bridge message names its command"));
    m.command = cmd->get<std::string>();
    auto args = value->find("args");
    // Absent and null both become {}; any other value, even one that is not an object, is passed
    // on unchanged.
    m.args = (args == value->end() || args->is_null()) ? support::json::Value::object() : *args;
    return m;
}

bool same_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/';
}

std::optional<std::string> bridge_refusal(std::string_view key, std::string_view frame_key, std::string_view window,
                                          std::string_view expected_window, std::string_view view_uri,
                                          std::string_view origin) {
    // An empty frame key refuses every call, since a message without a key would otherwise equal
    // it. The checks run in order and the first failure gives the text.
    if (frame_key.empty() || key != frame_key) return std::string(not_main_frame_text);
    if (window != expected_window) return std::string(not_own_window_text);
    if (!same_origin(view_uri, origin)) return std::string(not_own_origin_text);
    return std::nullopt;
}

std::string reply_envelope(const std::expected<support::json::Value, std::string>& answer) {
    // The value is written straight into the envelope's text: a large answer (thousands of recordings) is
    // neither copied into an envelope object nor written twice.
    if (answer) return R"({"ok":true,"value":)" + support::json::write(*answer, support::json::Layout::compact) + "}";
    // Error text can contain quotes or line breaks, so it goes through the JSON writer to be
    // escaped.
    support::json::Value v = support::json::Value::object();
    v["ok"] = false;
    v["error"] = answer.error();
    return support::json::write(v, support::json::Layout::compact);
}

}  // namespace framework::host
