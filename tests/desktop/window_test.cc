// The real host program (around a scripted app) under a private X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/headless.h"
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
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n) == 0) {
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

  // The program's one window once it is shown; 0 when none shows within 30 s.
  Window ShownWindow() {
    Window w = 0;
    Eventually([&] {
      auto ws = AppWindows();
      if (ws.size() == 1 && Viewable(ws[0])) w = ws[0];
      return w != 0;
    }, 30s);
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

  XWindowAttributes attrs{};
  ASSERT_NE(XGetWindowAttributes(display_, w, &attrs), 0);
  EXPECT_EQ(attrs.width, 1200);
  EXPECT_EQ(attrs.height, 760);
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

}  // namespace
}  // namespace zantrivola::testing
