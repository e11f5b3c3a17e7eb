// The notification-area icon of the tray module behind App's TrayIcon seam.
#pragma once

#include <string>

#include "app/app.h"

namespace zantrivola::app {

// A factory that makes the tray from the icon file's bytes, the product name as its tooltip.
TrayFactory NewTrayFactory(std::string iconBytes);

}  // namespace zantrivola::app
