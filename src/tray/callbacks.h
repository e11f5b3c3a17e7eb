// The tray's four user actions, apart from the tray itself so the application can wire them
// without the desktop libraries.
#pragma once

#include <functional>

namespace zantrivola::tray {

// The four user actions. Each may be empty; an empty one is skipped. Every callback runs off the
// tray's thread, as a task of the program's worker pool.
struct Callbacks {
  std::function<void()> OnToggle;      // left click on the icon ("Activate")
  std::function<void()> OnConsole;     // menu item "控制台"
  std::function<void()> OnDisconnect;  // menu item "关闭 VPN"
  std::function<void()> OnQuit;        // menu item "退出"
};

}  // namespace zantrivola::tray
