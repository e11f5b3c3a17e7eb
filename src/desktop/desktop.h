// The desktop host: one frameless GTK window with the page in a WebKitGTK view.
// Called by: the program's main (main.cc, on both systems) only; no module uses desktop.
#pragma once

#include <string>
#include <vector>

#include "app/host.h"
#include "desktop/bridge.h"
#include "base/result.h"

namespace zantrivola::desktop {

// How the host runs.
struct DesktopOptions {
  // Lets WebKitWebDriver drive the window's web view; skips the single-instance hand-off.
  bool automation = false;
  // The command line (without the program name), handed to a running instance.
  std::vector<std::string> args;
  // Per-user identifier of the single instance.
  std::string instance_id = "zantrivola-vpn-single-instance";
  // The web addresses handed to the page.
  PageDeployment deployment;
  // Started at login: no window is mapped until the app shows it.
  bool start_hidden = false;
};

// Shows the window with the embedded page and the bridge to `app`, runs until the app quits,
// then runs the shutdown hook and waits for every operation still running. A later launch of
// the same user hands its arguments over and returns Ok at once, without a window. Returns an
// error when the host cannot start (no display, single-instance failure).
base::Status RunDesktop(app::HostedApp& app, const DesktopOptions& options);

// Settings of the whole host process (the GL driver kept out of it, the page's script engine).
// Changes the environment: call first in main, before any other thread starts.
void PrepareHostProcess();

}  // namespace zantrivola::desktop
