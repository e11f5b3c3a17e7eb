// The notification-area icon: a StatusNotifierItem on the session bus with a dbusmenu menu.
// Called by: app (tray_icon.cc) and desktop.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "tray/callbacks.h"

namespace zantrivola::tray {

// Menu item ids, in menu order (the separator sits between kDisconnect and kQuit).
inline constexpr int kMenuConsole = 1001;
inline constexpr int kMenuDisconnect = 1002;
inline constexpr int kMenuQuit = 1003;

// One tray icon with its own thread and GMainContext. Made by New, shown by Start, removed by
// Stop; never restarted. Destruction stops the tray and waits for its thread.
class Tray {
 public:
  // Copies the icon file's bytes (ICO or any image format gdk-pixbuf reads). Fails with
  // "tray icon is empty" when there are none. Starts nothing.
  static base::Result<std::unique_ptr<Tray>> New(std::string_view icon, std::string tooltip,
                                                 Callbacks callbacks);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the tray's thread and returns once the item is registered with the
  // StatusNotifierWatcher, or the error that kept it from being shown (after which the
  // thread has ended and nothing is left on the bus).
  base::Status Start();
  // Acts once: asks the tray's thread to remove the icon and end. Returns at once.
  void Stop();
  // Shows a state beside the product: the new tooltip, and a status line for the menu (empty:
  // the plain state). Returns at once; a tray that is not running ignores it.
  void SetStatus(std::string tooltip, const std::string& menuLine);
  // Waits up to `timeout` for the tray's thread to finish; true when it has.
  bool WaitDone(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  Tray(std::string icon, std::string tooltip, Callbacks callbacks);
  void Run();
  // Ends the loop if it exists; unlike Stop, not limited to once (the destructor needs it).
  void RequestQuit();

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Writes the icon bytes to "zantrivola-tray-<sha1 hex>.ico" in the temporary folder (owner-only)
// unless that file already exists, and returns its path. Same bytes, same file.
base::Result<std::string> WriteTempIcon(std::string_view icon);

}  // namespace zantrivola::tray
