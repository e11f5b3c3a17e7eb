// The zantrivola desktop program: the application object in the GTK window host.
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "desktop/desktop.h"

int main(int argc, char** argv) {
  using namespace zantrivola;
  desktop::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    options.args.emplace_back(argv[i]);
  }
  auto app = app::NewApp();
  const base::Status status = desktop::RunDesktop(*app, options);
  if (!status.ok()) {
    base::Log(status.error().text());
    return 1;
  }
  return 0;
}
