// The zantrivola desktop program: the application object in the GTK window host.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#ifdef ZANTRIVOLA_WITH_TRAY
#include "app/tray_icon.h"
#endif
#include "base/log.h"
#include "desktop/desktop.h"
#include "platform/autostart.h"

extern const unsigned char kAppIcon[];
extern const std::size_t kAppIcon_size;

int main(int argc, char** argv) {
  using namespace zantrivola;  // NOLINT(google-build-using-namespace): main's scope only
  // Anything that needs the host process set up runs before the arguments are read or the app is
  // built.
  desktop::PrepareHostProcess();
  desktop::DesktopOptions options;
  // Every argument, flags included, is also kept in options.args in its original order.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (argv[i] == platform::kHiddenArgument) options.start_hidden = true;
    options.args.emplace_back(argv[i]);
  }
  app::Options appOptions = app::DefaultOptions();
  appOptions.startedHidden = options.start_hidden;
#ifdef ZANTRIVOLA_WITH_TRAY
  appOptions.trayFactory =
      app::NewTrayFactory(std::string(reinterpret_cast<const char*>(kAppIcon), kAppIcon_size));
#endif
  // The deployment URLs are copied before appOptions is moved into NewApp on the next line; after
  // the move they could no longer be read from it.
  options.deployment = {appOptions.deployment.panel_web_url, appOptions.deployment.website_url};
  auto app = app::NewApp(std::move(appOptions));
  const base::Status status = desktop::RunDesktop(*app, options);
  // A failing run logs its error text and ends with status 1; any other outcome ends with 0.
  if (!status.ok()) {
    base::Log(status.error().text());
    return 1;
  }
  return 0;
}
