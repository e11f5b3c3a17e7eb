// The seams between the application object and the hosts that drive it (desktop, command line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zantrivola::app {

// The window operations a desktop host provides. Every method may be called from any thread;
// the host carries the work to its UI thread and returns without waiting for it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  // Ends the host's main loop; the host then runs the before-close and shutdown hooks.
  virtual void Quit() = 0;
  // Tells the user one sentence through the desktop's notifications; activating it shows the
  // window. A host without notifications drops it.
  virtual void Notify(const std::string& sentence) { (void)sentence; }
  // Hands the page the runtime status the moment it changed (the RuntimeStatus record as JSON
  // text), so the page need not poll for it. A host without a page drops it.
  virtual void PushStatus(const std::string& statusJson) { (void)statusJson; }
};

// A dispatch failure that is the caller's fault (unknown operation, wrong argument count),
// attached to the Error as its detail so hosts can answer it as a usage error.
struct UsageError {};

// One bound operation: its name and how many text arguments it takes.
struct OperationInfo {
  std::string name;
  size_t arity = 0;
};

// What a host needs from the application object: the bound operations by name, and the
// window lifecycle hooks.
class HostedApp {
 public:
  virtual ~HostedApp() = default;

  // Every bound operation, in table order.
  virtual std::vector<OperationInfo> Operations() const = 0;
  // Runs one bound operation with text arguments. Success: the result as JSON text ("null"
  // for an operation without a result). Failure: the operation's error, whose text is what the
  // caller shows; a UsageError detail marks an unknown name or a wrong argument count.
  // Safe to call from many threads at once.
  virtual base::Result<std::string> Call(std::string_view name,
                                         const std::vector<std::string>& args) = 0;

  // Start-up hook: runs on a task of its own while the page loads; `host` outlives the app's use.
  virtual void OnStartup(WindowHost* host) = 0;
  // Before-close hook: true keeps the window open (it is hidden instead), false lets the quit pass.
  virtual bool OnBeforeClose() = 0;
  // Shutdown hook: stops whatever still runs. Called once, after the main loop ended.
  virtual void OnShutdown() = 0;
  // A second launch of the program asked this instance to show itself.
  virtual void OnSecondLaunch() = 0;
};

}  // namespace zantrivola::app
