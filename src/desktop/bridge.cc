/*
 * Builds the script injected into the desktop page and handles the messages that script sends
 * back. BridgeScriptOver wraps a host's transport and the shared kExpose text in one strict-mode
 * function, then fills in the operation names, deployment addresses and texts as ASCII-only JSON.
 * The page posts objects of the form {op, args} or {runtime, args}, which ParseBridgeMessage turns
 * into a BridgeCall or a RuntimeCall. The host answers with ReplyText's {"ok"} or {"err"} string,
 * which the transport's `call` turns into resolving or rejecting the promise. StatusPushScript
 * dispatches the 'zantrivola:status' event, which the transport passes to deliverStatus and from
 * there to every onStatus listener.
 */
#include "desktop/bridge.h"

#ifndef _WIN32
#include <glib.h>
#endif

#include "base/json.h"

namespace zantrivola::desktop {
namespace {

// A JS string literal with everything outside ASCII escaped (also U+2028/U+2029).
std::string JsString(std::string_view text) {
  return base::JSON(std::string(text)).dump(-1, ' ', true, base::JSON::error_handler_t::replace);
}

// How the page reaches this host: defines `call(op, args)`, answering a Promise, and
// `post(message)` for the runtime's fire-and-forget calls.
constexpr char kTransport[] = R"JS(  if (window.zantrivola) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zantrivola;
  const reason = (e) => String((e && e.message) || e);
  // The host replies to each message with {"ok": result} or {"err": text}.
  const call = (op, args) => {
    let reply;
    try {
      reply = handler.postMessage({ op, args });
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return Promise.resolve(reply).then((text) => {
      let answer;
      try { answer = JSON.parse(text); } catch (e) { throw 'invalid result: ' + e.message; }
      if (answer === null || typeof answer !== 'object') throw 'invalid result';
      if ('err' in answer) throw answer.err;
      return answer.ok;
    }, (e) => { throw reason(e); });
  };
  const post = (message) => { Promise.resolve(handler.postMessage(message)).catch(() => {}); };
  // The host pushes status sets by dispatching this event (StatusPushScript).
  window.addEventListener('zantrivola:status', (event) => deliverStatus(event.detail));
)JS";

// What both hosts' pages see, over the transport defined before it (which hands the host's
// status pushes to `deliverStatus`).
constexpr char kExpose[] = R"JS(  const statusListeners = new Set();
  function deliverStatus(set) {
    if (set === null || typeof set !== 'object') return;
    for (const listener of Array.from(statusListeners)) {
      try { listener(set); } catch (e) { /* one listener's fault is its own */ }
    }
  }
  const onStatus = (listener) => {
    if (typeof listener !== 'function') return () => {};
    statusListeners.add(listener);
    return () => { statusListeners.delete(listener); };
  };
  const App = {};
  for (const name of OPERATIONS) App[name] = (...args) => call(name, args);
  const runtime = {
    WindowMinimise: () => { post({ runtime: 'WindowMinimise', args: [] }); },
    BrowserOpenURL: (url) => { post({ runtime: 'BrowserOpenURL', args: [String(url)] }); },
    WindowStartDrag: () => { post({ runtime: 'WindowStartDrag', args: [] }); },
  };
  Object.defineProperty(window, 'zantrivola', {
    value: Object.freeze({
      App: Object.freeze(App),
      runtime: Object.freeze(runtime),
      deployment: Object.freeze(DEPLOYMENT),
      texts: Object.freeze(TEXTS),
      onStatus,
    }),
    enumerable: true,
  });
)JS";

}  // namespace

std::string BridgeScript(const std::vector<app::OperationInfo>& operations,
                         const PageDeployment& deployment, const base::OrderedJSON& texts) {
  // The WebKit transport defined above; its early return keeps a second injection into the same
  // page from redefining window.zantrivola.
  return BridgeScriptOver(kTransport, operations, deployment, texts);
}

std::string BridgeScriptOver(std::string_view transport,
                             const std::vector<app::OperationInfo>& operations,
                             const PageDeployment& deployment, const base::OrderedJSON& texts) {
  // The assembled text still holds the bare identifiers OPERATIONS, DEPLOYMENT and TEXTS from
  // kExpose; the fill calls below replace them.
  std::string script = "(() => {\n  'use strict';\n";
  script.append(transport).append(kExpose).append("})();\n");
  base::JSON names = base::JSON::array();
  for (const auto& op : operations) names.push_back(op.name);
  const base::JSON addresses = {{"panelWebUrl", deployment.panel_web_url},
                                {"websiteUrl", deployment.website_url}};
  // ensure_ascii keeps U+2028 and friends out of the script text.
  auto fill = [&script](std::string_view placeholder, const auto& value) {
    script.replace(script.find(placeholder), placeholder.size(),
                   value.dump(-1, ' ', true, base::JSON::error_handler_t::replace));
  };
  // Last placeholder first, so no filled-in value is mistaken for a later placeholder.
  fill("TEXTS", texts);
  fill("DEPLOYMENT", addresses);
  fill("OPERATIONS", names);
  return script;
}

base::Result<BridgeMessage> ParseBridgeMessage(std::string_view text) {
  const auto json = base::JSON::parse(text, nullptr, false);
  // Parsing without exceptions gives a discarded value for bad text, which is not an object, so
  // malformed JSON and non-object JSON both get this error.
  if (!json.is_object()) return base::Error("bridge message is not an object");
  auto read_args = [&](std::vector<std::string>& out, std::string& bad) {
    // A message without "args" has no arguments; an "args" that is not an array fails while
    // leaving `bad` empty.
    if (!json.contains("args")) return true;
    const auto& args = json["args"];
    if (!args.is_array()) return false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_string()) {
        // Counting starts at 1: for args ["a", 3] the text is "argument 2 is not a text".
        bad = "argument " + std::to_string(i + 1) + " is not a text";
        return false;
      }
      out.push_back(args[i].get<std::string>());
    }
    return true;
  };
  // "runtime" is checked before "op", so a message that has both is treated as a runtime call.
  if (json.contains("runtime")) {
    if (!json["runtime"].is_string()) return base::Error("bridge runtime name is not a text");
    RuntimeCall call{json["runtime"].get<std::string>(), {}};
    std::string bad;
    // For runtime calls the per-argument detail in `bad` is dropped and one general message is
    // used.
    if (!read_args(call.args, bad)) return base::Error("bridge runtime arguments are malformed");
    return BridgeMessage(std::move(call));
  }
  if (!json.contains("op") || !json["op"].is_string()) {
    return base::Error("bridge message has no operation");
  }
  BridgeCall call;
  call.op = json["op"].get<std::string>();
  std::string bad;
  if (!read_args(call.args, bad)) {
    // For op "Connect" with a non-array "args" this gives "Connect: arguments are malformed".
    return base::Error(call.op + ": " + (bad.empty() ? "arguments are malformed" : bad));
  }
  return BridgeMessage(std::move(call));
}

std::string StatusPushScript(std::string_view statusJson) {
  // Parsing the text and dumping it again means only a JSON object reaches the script, and only in
  // ASCII form.
  const auto set = base::JSON::parse(statusJson, nullptr, false);
  if (!set.is_object()) return "";
  return "window.dispatchEvent(new CustomEvent('zantrivola:status', { detail: " +
         set.dump(-1, ' ', true, base::JSON::error_handler_t::replace) + " }));";
}

std::string ReplyText(const base::Result<std::string>& result) {
  // The result text is inserted unchanged, so it must already be JSON text; the error text is
  // quoted through JsString.
  if (result.ok()) return "{\"ok\":" + result.value() + "}";
  return "{\"err\":" + JsString(result.error().text()) + "}";
}

#ifndef _WIN32
// The Windows host has its own, without GLib.
bool IsBrowsableURL(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok =
      scheme != nullptr &&
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
      host != nullptr && *host != '\0';
  // The scheme and host strings belong to the URI, so the result is computed before the URI is
  // released.
  g_uri_unref(uri);
  return ok;
}
#endif

}  // namespace zantrivola::desktop
