// The Windows host once the runtime is known to be there: the window, the view and the
// bridge, run on the calling thread until the app quits.
#pragma once

#include "app/host.h"
#include "base/result.h"
#include "desktop/desktop.h"
#include "desktop/windows/webview_host.h"

namespace zantrivola::desktop {

// Shows the window with the page and the bridge to `app` and runs its message loop until the
// app quits; then the shutdown hook, and waits for every operation still running. `create`
// makes the WebView2 environment (the loader's function in the program).
base::Status RunWindowHost(app::HostedApp& app, const DesktopOptions& options,
                           CreateEnvironmentFn create);

}  // namespace zantrivola::desktop
