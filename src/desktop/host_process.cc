// Process-wide settings of the desktop host. They change the environment, so they are made
// first thing in main, while this is the only thread. The variables are meant for this
// process and the web engine's helpers; programs started for the user do not get them.
#include <EGL/egl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/environment.h"
#include "desktop/desktop.h"

namespace zantrivola::desktop {
namespace {

constexpr char kVendorDirs[] = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr char kVendorFiles[] = "__EGL_VENDOR_LIBRARY_FILENAMES";

// The window only shows frames that the web process paints (acceleration is off), yet GDK
// looks for GL visuals and WebKit probes EGL in this process, and either maps the whole GL
// driver: with Mesa, LLVM included, about 26 MB. GDK is told so through its environment.
// libglvnd reads its list of EGL drivers once, at the first EGL call: make that call with an
// empty list, then put the environment back, so the web process (which must have an EGL
// display) finds its driver. Without libglvnd the EGL part changes nothing.
// Runs at start-up, before any other thread, so changing the environment is safe.
// NOLINTBEGIN(concurrency-mt-unsafe)
void KeepGlDriverOut() {
  base::SetHostVariable("GDK_GL", "disable");
  if (std::getenv(kVendorFiles) != nullptr) return;  // the user picked drivers: leave them
  using QueryString = const char* (*)(EGLDisplay, EGLint);
  auto* query = reinterpret_cast<QueryString>(dlsym(RTLD_DEFAULT, "eglQueryString"));
  if (query == nullptr) return;
  std::optional<std::string> previous;
  if (const char* value = std::getenv(kVendorDirs)) previous = value;
  setenv(kVendorDirs, "/dev/null", 1);
  query(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (previous) {
    setenv(kVendorDirs, previous->c_str(), 1);
  } else {
    unsetenv(kVendorDirs);
  }
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace

void PrepareHostProcess() {
  // The page is a few hundred kilobytes of script that mostly waits: the interpreter is quick
  // enough, and without the JIT the web process keeps ~9 MB less, spends about half the CPU
  // while the page polls, and maps no memory that is both writable and executable.
  // JavaScriptCore in the web process reads this from the environment it inherits.
  base::SetHostVariable("JSC_useJIT", "false");
  KeepGlDriverOut();
}

}  // namespace zantrivola::desktop
