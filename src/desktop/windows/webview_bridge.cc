/*
 * Builds the page-side transport of the WebView2 bridge and the host-side JSON that goes with it.
 * The transport script numbers each call, keeps its promise in a map until the host answers with
 * the same id, and delivers unnumbered status pushes separately. ParseWebMessage, WebReplyJSON and
 * StatusPushJSON read and write those messages on the host side. The URL helpers decide which
 * addresses belong to the app's origin, which path of it to serve, and which may go to an outside
 * browser.
 */
#include "desktop/windows/webview_bridge.h"

#include "base/json.h"
#include "profile/url.h"

namespace zantrivola::desktop {
namespace {

// Calls go over window.chrome.webview, numbered so that they may overlap.
constexpr char kTransport[] = R"JS(  const webview = window.chrome && window.chrome.webview;
  if (window.zantrivola || !webview) return;
  const pending = new Map();
  let last = 0;
  // The host answers each numbered call with {"id", "ok": result} or {"id", "err": text}.
  // ... and pushes status sets as {"status": set}, without a number.
  webview.addEventListener('message', (event) => {
    const answer = event.data;
    if (answer === null || typeof answer !== 'object') return;
    if (!('id' in answer) && 'status' in answer) {
      deliverStatus(answer.status);
      return;
    }
    if (!pending.has(answer.id)) return;
    const call = pending.get(answer.id);
    pending.delete(answer.id);
    if ('err' in answer) call.reject(String(answer.err)); else call.resolve(answer.ok);
  });
  const call = (op, args) => new Promise((resolve, reject) => {
    const id = ++last;
    pending.set(id, { resolve, reject });
    try {
      webview.postMessage({ id, op, args });
    } catch (e) {
      pending.delete(id);
      reject(String((e && e.message) || e));
    }
  });
  const post = (message) => { try { webview.postMessage(message); } catch (e) { /* gone */ } };
)JS";

}  // namespace

std::string WebViewBridgeScript(const std::vector<app::OperationInfo>& operations,
                                const PageDeployment& deployment, const base::OrderedJSON& texts) {
  return BridgeScriptOver(kTransport, operations, deployment, texts);
}

WebMessage ParseWebMessage(std::string_view json) {
  WebMessage out{std::nullopt, ParseBridgeMessage(json)};
  const auto parsed = base::JSON::parse(json, nullptr, false);
  // Parsing with exceptions off turns malformed text into a value that is not an object, so id
  // stays empty. An id such as 1.5 or "3" is ignored in the same way, while the call itself is
  // still parsed.
  if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer()) {
    out.id = parsed["id"].get<int64_t>();
  }
  return out;
}

std::string WebReplyJSON(int64_t id, const base::Result<std::string>& result) {
  // ReplyText is an object: the number goes in as its first member.
  const std::string reply = ReplyText(result);
  // Worked example: for id 7 and a reply of {"ok":true}, substr(1) drops the opening brace, giving
  // {"id":7,"ok":true}.
  return "{\"id\":" + std::to_string(id) + "," + reply.substr(1);
}

std::string StatusPushJSON(std::string_view statusJson) {
  const auto set = base::JSON::parse(statusJson, nullptr, false);
  // Malformed text, an array or a bare value yields the empty string rather than a message.
  if (!set.is_object()) return "";
  return base::JSON{{"status", set}}.dump();
}

bool IsAppURL(std::string_view url) {
  const std::string_view origin = kAppOrigin;
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string AppURLPath(std::string_view url) {
  if (!IsAppURL(url)) return "";
  std::string_view rest = url.substr(std::string_view(kAppOrigin).size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? "/" : std::string(rest);
}

bool IsBrowsableURL(std::string_view url) {
  auto parsed = profile::ParseURL(url);
  if (!parsed.ok()) return false;
  // Only http and https addresses with a host name pass. A URL that fails to parse, or one with an
  // opaque part, is refused.
  return (parsed->scheme == "http" || parsed->scheme == "https") && parsed->opaque.empty() &&
         !parsed->Hostname().empty();
}

}  // namespace zantrivola::desktop
