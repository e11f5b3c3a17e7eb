// The real host program (around a scripted app) under a private X server.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/headless.h"
#include "desktop/notification_server.h"
#include "support/sandbox.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zantrivola::testing {
namespace {

using namespace std::chrono_literals;

class DesktopWindowTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    xvfb_ = std::make_unique<Xvfb>();
    bus_ = std::make_unique<SessionBus>();
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Top-level windows titled "zantrivola VPN" (without a window manager they are the root's
  // direct children).
  std::vector<Window> AppWindows() {
    std::vector<Window> found;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    XSync(display_, False);
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n) ==
        0) {
      return found;
    }
    for (unsigned int i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (std::string(name) == "zantrivola VPN") found.push_back(children[i]);
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window's attributes, after checking it has the fixed 1200 x 760 size.
  XWindowAttributes ExpectFixedSize(Window w) {
    XWindowAttributes attrs{};
    EXPECT_NE(XGetWindowAttributes(display_, w, &attrs), 0);
    EXPECT_EQ(attrs.width, 1200);
    EXPECT_EQ(attrs.height, 760);
    return attrs;
  }

  // The program's one window once it is shown; 0 when none shows within 30 s.
  Window ShownWindow() {
    Window w = 0;
    Eventually(
        [&] {
          auto ws = AppWindows();
          if (ws.size() == 1 && Viewable(ws[0])) w = ws[0];
          return w != 0;
        },
        30s);
    return w;
  }

  bool Viewable(Window w) {
    XWindowAttributes a{};
    XSync(display_, False);
    return XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable;
  }

  // What a window manager sends when the user closes a window.
  void RequestClose(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  Display* display_ = nullptr;
};

TEST_F(DesktopWindowTest, FixedFramelessWindowHidesOnCloseWakesOnSecondLaunchAndQuits) {
  ChildProcess app({ZANTRIVOLA_HOST_FAKE});
  ASSERT_TRUE(app.WaitForLine("startup", 30s));
  const Window w = ShownWindow();
  ASSERT_NE(w, 0u);

  const XWindowAttributes attrs = ExpectFixedSize(w);
  EXPECT_EQ(attrs.depth, 32) << "the window needs an RGBA visual for its clear colour";

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display_, w, &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_TRUE(hints.flags & PMaxSize);
  EXPECT_EQ(hints.min_width, 1200);
  EXPECT_EQ(hints.max_width, 1200);
  EXPECT_EQ(hints.min_height, 760);
  EXPECT_EQ(hints.max_height, 760);

  // Undecorated: _MOTIF_WM_HINTS asks for no decorations.
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, w, XInternAtom(display_, "_MOTIF_WM_HINTS", False), 0, 5,
                               False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(count, 3u);
  const long* motif = reinterpret_cast<const long*>(data);
  EXPECT_TRUE(motif[0] & 2) << "decorations field is set";
  EXPECT_EQ(motif[2], 0) << "no decorations";
  XFree(data);

  // A close request hides the window; the program keeps running.
  RequestClose(w);
  ASSERT_TRUE(app.WaitForLine("before-close", 10s));
  EXPECT_TRUE(Eventually([&] { return !Viewable(w); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app.Running());
  EXPECT_FALSE(Viewable(w));

  // A second launch wakes it, opens no window of its own and ends with 0.
  ChildProcess second({ZANTRIVOLA_HOST_FAKE, "--from-second"});
  EXPECT_EQ(second.Wait(20s), 0);
  ASSERT_TRUE(app.WaitForLine("second-launch", 10s));
  EXPECT_TRUE(Eventually([&] { return Viewable(w); }, 10s));
  EXPECT_EQ(AppWindows().size(), 1u);

  // Quitting: before-close lets it pass, shutdown runs, nothing is left behind.
  app.Write("quit\n");
  EXPECT_TRUE(app.WaitForLine("before-close", 10s));
  EXPECT_TRUE(app.WaitForLine("shutdown", 10s));
  EXPECT_TRUE(app.WaitForLine("exit", 20s));
  EXPECT_EQ(app.Wait(20s), 0);
  EXPECT_TRUE(Eventually([&] { return AppWindows().empty(); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
                                       "zantrivola-vpn-single-instance.sock"));
}

TEST_F(DesktopWindowTest, HiddenFromTheAppAndShownAgain) {
  ChildProcess app({ZANTRIVOLA_HOST_FAKE});
  ASSERT_TRUE(app.WaitForLine("startup", 30s));
  const Window w = ShownWindow();
  ASSERT_NE(w, 0u);
  app.Write("hide\n");
  EXPECT_TRUE(Eventually([&] { return !Viewable(w); }, 10s));
  app.Write("show\n");
  EXPECT_TRUE(Eventually([&] { return Viewable(w); }, 10s));
  // SIGTERM ends the program in order: the shutdown hook still runs.
  app.Kill(SIGTERM);
  EXPECT_TRUE(app.WaitForLine("shutdown", 10s));
  EXPECT_EQ(app.Wait(20s), 0);
}

TEST_F(DesktopWindowTest, StartedHiddenMapsNoWindowAndActivatedNotificationShowsIt) {
  TestNotificationServer server(bus_->address());
  ChildProcess app({ZANTRIVOLA_HOST_FAKE, "--hidden"});
  ASSERT_TRUE(app.WaitForLine("startup", 30s));
  std::this_thread::sleep_for(1s);
  for (Window w : AppWindows()) EXPECT_FALSE(Viewable(w)) << "started hidden: nothing is mapped";

  app.Write("notify 已连接，系统网络已接管\n");
  ASSERT_TRUE(server.WaitForBodies(1));
  EXPECT_EQ(server.bodies()[0], "已连接，系统网络已接管");
  // A click on someone else's notification does nothing; on ours it shows the window.
  server.Activate(99);
  std::this_thread::sleep_for(500ms);
  for (Window w : AppWindows()) EXPECT_FALSE(Viewable(w));
  server.Activate(7);
  ASSERT_TRUE(app.WaitForLine("second-launch", 10s));
  const Window w = ShownWindow();
  ASSERT_NE(w, 0u);
  ExpectFixedSize(w);
  app.Kill(SIGTERM);
  EXPECT_EQ(app.Wait(20s), 0);
}

TEST_F(DesktopWindowTest, WithoutANotificationServiceOneLogLineAndNothingBreaks) {
  const auto log = root() / "host.log";
  ChildProcess app({"/bin/sh", "-c",
                    std::string("exec '") + ZANTRIVOLA_HOST_FAKE + "' 2>'" + log.string() + "'"});
  ASSERT_TRUE(app.WaitForLine("startup", 30s));
  app.Write("notify 未连接\n");
  app.Write("notify 未连接\n");
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(log).find("zantrivola notifications unavailable: ") != std::string::npos;
      },
      20s));
  std::this_thread::sleep_for(1s);
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("zantrivola notifications unavailable: "),
            text.rfind("zantrivola notifications unavailable: "))
      << "one line only: " << text;
  app.Write("quit\n");
  EXPECT_TRUE(app.WaitForLine("exit", 20s));
  EXPECT_EQ(app.Wait(20s), 0);
}

// The web engine's processes (WebKitWebProcess, WebKitNetworkProcess) whose parent is `pid`.
size_t EngineChildren(pid_t pid) {
  return FindProcesses([pid](const std::filesystem::path& proc) {
           const std::string stat = ProcFile(proc / "stat");
           const size_t close = stat.rfind(')');
           if (close == std::string::npos) return false;
           int ppid = 0;
           char state = 0;
           if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
           return ppid == pid && state != 'Z' && ProcFile(proc / "comm").starts_with("WebKit");
         })
      .size();
}

TEST_F(DesktopWindowTest, HiddenPastTheGraceTheEngineEndsAndShowingBuildsItAgain) {
  ::setenv("ZANTRIVOLA_VIEW_RELEASE_MS", "1500", 1);
  ChildProcess app({ZANTRIVOLA_HOST_FAKE});
  ::unsetenv("ZANTRIVOLA_VIEW_RELEASE_MS");
  ASSERT_TRUE(app.WaitForLine("startup", 30s));
  const Window w = ShownWindow();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(app.WaitForLine("call Ping", 30s)) << "the page calls the bridge";
  EXPECT_GE(EngineChildren(app.pid()), 1u);

  // Shown again within the grace: nothing is released.
  app.Write("hide\n");
  EXPECT_TRUE(Eventually([&] { return !Viewable(w); }, 10s));
  app.Write("show\n");
  EXPECT_TRUE(Eventually([&] { return Viewable(w); }, 10s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(EngineChildren(app.pid()), 1u);

  // Hidden past the grace: no engine process is left.
  app.Write("hide\n");
  EXPECT_TRUE(Eventually([&] { return EngineChildren(app.pid()) == 0; }, 30s));

  // A second launch wakes it while the view is gone: a new page calls the bridge.
  ChildProcess second({ZANTRIVOLA_HOST_FAKE, "--from-second"});
  EXPECT_EQ(second.Wait(20s), 0);
  ASSERT_TRUE(app.WaitForLine("second-launch", 10s));
  EXPECT_TRUE(Eventually([&] { return Viewable(w); }, 10s));
  ASSERT_TRUE(app.WaitForLine("call Ping", 30s));
  ExpectFixedSize(w);
  EXPECT_EQ(AppWindows().size(), 1u);

  // Quit while the view is gone.
  app.Write("hide\n");
  EXPECT_TRUE(Eventually([&] { return EngineChildren(app.pid()) == 0; }, 30s));
  app.Write("quit\n");
  EXPECT_TRUE(app.WaitForLine("shutdown", 10s));
  EXPECT_EQ(app.Wait(20s), 0);
}

}  // namespace
}  // namespace zantrivola::testing
