// The page side of the script bridge: the injected script and the messages it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/host.h"
#include "base/json.h"
#include "base/result.h"

namespace zantrivola::desktop {

// The name of the WebKit script message handler the injected script posts to.
inline constexpr char kMessageHandler[] = "zantrivola";

// The web addresses the page opens, from the deployment settings.
struct PageDeployment {
  std::string panel_web_url;
  std::string website_url;
};

// The script injected at document start: defines window.zantrivola.App.<Op>(...args) for each
// operation (each answering a Promise), window.zantrivola.runtime.{WindowMinimise,
// BrowserOpenURL, WindowStartDrag}, window.zantrivola.deployment {panelWebUrl, websiteUrl} and
// window.zantrivola.texts, the page's platform texts (appmeta::PageTextsJSON), and
// window.zantrivola.onStatus(listener), which hands the listener every status set the host
// pushes and answers a function that stops it.
std::string BridgeScript(const std::vector<app::OperationInfo>& operations,
                         const PageDeployment& deployment, const base::OrderedJSON& texts);

// The bridge script over a host's own `transport` (script text that defines `call(op, args)`,
// answering a Promise, and `post(message)`): both hosts' pages get the same window.zantrivola,
// with the operation names, the deployment's two addresses and the platform texts as JSON.
std::string BridgeScriptOver(std::string_view transport,
                             const std::vector<app::OperationInfo>& operations,
                             const PageDeployment& deployment, const base::OrderedJSON& texts);

// A page's call of a bound operation.
struct BridgeCall {
  std::string op;
  std::vector<std::string> args;
};

// A page's call of a host runtime operation (answered with null at once).
struct RuntimeCall {
  std::string name;
  std::vector<std::string> args;
};

// Either kind of message, or the reason a message is malformed (the reply to that message).
using BridgeMessage = std::variant<BridgeCall, RuntimeCall>;
base::Result<BridgeMessage> ParseBridgeMessage(std::string_view text);

// The host's reply to one message, which the injected script turns into the call's outcome:
// {"ok": the result's JSON} resolves with it, {"err": text} rejects with the text as a plain
// string. It reaches the page as a string value, never as script.
std::string ReplyText(const base::Result<std::string>& result);

// The script that hands the page one pushed status set (JSON object text), run in the page by
// the GTK host; empty when the text is not a JSON object. The set goes in as an ASCII-only
// literal, never as script of its own.
std::string StatusPushScript(std::string_view statusJson);

// True for an absolute http or https URL with a host: the only kind opened in the browser.
bool IsBrowsableURL(std::string_view url);

}  // namespace zantrivola::desktop
