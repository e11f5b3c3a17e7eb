// The page side of the script bridge: the injected script and the messages it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/host.h"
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
// BrowserOpenURL, WindowStartDrag} and window.zantrivola.deployment {panelWebUrl, websiteUrl}.
std::string BridgeScript(const std::vector<app::OperationInfo>& operations,
                         const PageDeployment& deployment);

// A page's call of a bound operation.
struct BridgeCall {
  int64_t id = 0;
  std::string op;
  std::vector<std::string> args;
};

// A page's call of a host runtime operation (no answer).
struct RuntimeCall {
  std::string name;
  std::vector<std::string> args;
};

// Either kind of message, or the reason a message is malformed. A BridgeCall whose arguments
// are not all texts is reported as an error that still carries its id (see CallError).
using BridgeMessage = std::variant<BridgeCall, RuntimeCall>;
base::Result<BridgeMessage> ParseBridgeMessage(std::string_view json);

// Detail attached to a parse error of a call whose id is known, so it can be answered.
struct CallError {
  int64_t id = 0;
};

// The script that settles call `id` on the page: resolves with the parsed JSON of a success,
// rejects with the error's text as a plain string.
std::string SettleScript(int64_t id, const base::Result<std::string>& result);

// True for an absolute http or https URL with a host: the only kind opened in the browser.
bool IsBrowsableURL(std::string_view url);

}  // namespace zantrivola::desktop
