// The notification-area icon of the tray module behind App's TrayIcon seam.
#pragma once

#include <string>

#include "app/app.h"

namespace zantrivola::app {

// A factory that makes the tray from the icon file's bytes and the tooltip "zantrivola VPN".
TrayFactory NewTrayFactory(std::string iconBytes);

}  // namespace zantrivola::app
