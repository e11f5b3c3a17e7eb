// The Windows host once the runtime is known to be there: the window, the view and the
// bridge, run on the calling thread until the app quits.
#pragma once

#include <functional>

#include "app/host.h"
#include "base/result.h"
#include "desktop/desktop.h"
#include "desktop/windows/webview_host.h"

namespace zantrivola::desktop {

// Shows the window with the page and the bridge to `app` and runs its message loop until the
// app quits; then the shutdown hook, and waits for every operation still running. `create`
// makes the WebView2 environment (the loader's function in the program).
//
// `runtime_check`, when given, runs on the window's thread before the first view is built (a
// start at login leaves the runtime question until the user first asks for the window). While
// it fails the window stays hidden and the next show asks again; the tray goes on meanwhile.
base::Status RunWindowHost(app::HostedApp& app, const DesktopOptions& options,
                           CreateEnvironmentFn create,
                           std::function<base::Status()> runtime_check = nullptr);

}  // namespace zantrivola::desktop
