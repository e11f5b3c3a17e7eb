// The WebView2 side of the script bridge: the script added at document creation, the web
// messages it posts and the answers the host posts back, and which addresses belong to the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "base/result.h"
#include "desktop/bridge.h"

namespace zantrivola::desktop {

// The origin the page's files are served from (answered by the host, never by the network)
// and the page the window opens.
inline constexpr char kAppOrigin[] = "https://zantrivola.localhost";
inline constexpr char kStartURL[] = "https://zantrivola.localhost/index.html";
// A view built again after a close: the page reopens where the user left it.
inline constexpr char kRestoreURL[] = "https://zantrivola.localhost/index.html?restore=1";

// The script added at document creation: defines window.zantrivola.App.<Op>(...args), each
// answering a Promise, window.zantrivola.runtime.{WindowMinimise, BrowserOpenURL,
// WindowStartDrag}, window.zantrivola.deployment and window.zantrivola.texts (the page's
// platform texts), over window.chrome.webview. Calls carry a
// number; answers come back as message data {"id", "ok"} or {"id", "err"} and are matched by it,
// so calls may overlap. Without chrome.webview the page sees no bridge at all.
std::string WebViewBridgeScript(const std::vector<app::OperationInfo>& operations,
                                const PageDeployment& deployment, const base::OrderedJSON& texts);

// One web message from the page: the call's number (none for runtime calls, which get no
// answer) and the call, or why it is malformed.
struct WebMessage {
  std::optional<int64_t> id;
  base::Result<BridgeMessage> message;
};
WebMessage ParseWebMessage(std::string_view json);

// The answer to call `id` as the JSON the host posts: {"id":id,"ok":result} or
// {"id":id,"err":text}.
std::string WebReplyJSON(int64_t id, const base::Result<std::string>& result);

// One pushed status set (JSON object text) as the message the host posts: {"status": set};
// empty when the text is not a JSON object.
std::string StatusPushJSON(std::string_view statusJson);

// True for an address of the app's own origin.
bool IsAppURL(std::string_view url);
// The path of an address of the app's origin ("/index.html"), without query or fragment.
std::string AppURLPath(std::string_view url);

}  // namespace zantrivola::desktop
