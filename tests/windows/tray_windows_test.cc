// The Windows tray under a real window system (Wine on Xvfb): the hidden window and its
// thread, the icon's messages, the menu, the shell restarting, Stop, and failed starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/windows/win32.h"
#include "tray/tray_windows.h"
#include "win_test_support.h"

namespace zantrivola::tray {
namespace {

using namespace std::chrono_literals;
using testing_win::EnvGuard;
using testing_win::TempDir;

// How long a test waits for something that must happen. Each step here crosses threads and,
// for the icon, Wine's explorer process, which a machine running several builds makes slow
// (2-5 s per test here). Waits end as soon as the thing happens, so only a failing run pays
// the bound.
constexpr auto kEventually = 30s;

// A 16x16 32-bit ICO file, the format the shell loads.
std::string makeIco() {
  std::string ico;
  auto u16 = [&](uint16_t v) { ico.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { ico.append(reinterpret_cast<const char*>(&v), 4); };
  const uint32_t pixels = 16 * 16 * 4, mask = 16 * 4, bytes = 40 + pixels + mask;
  u16(0), u16(1), u16(1);                                  // ICONDIR: one icon
  ico += '\x10', ico += '\x10', ico += '\0', ico += '\0';  // 16x16, no palette
  u16(1), u16(32), u32(bytes), u32(6 + 16);                // planes, bpp, size, offset
  u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels), u32(0), u32(0), u32(0), u32(0);
  for (int i = 0; i < 16 * 16; ++i) u32(0xff2080e0);  // opaque blue
  ico.append(mask, '\0');
  return ico;
}

bool classRegistered() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  return ::GetClassInfoExW(::GetModuleHandleW(nullptr), kWindowClassName, &wc) != FALSE;
}

// Asks the shell itself whether it shows the tray's icon: modifying an unknown icon fails.
bool shellShowsIcon(HWND hwnd) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = kIconId;
  d.uFlags = NIF_TIP;
  wcscpy(d.szTip, L"probe");
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

// Counts callbacks and remembers the threads they ran on.
struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, DWORD>> calls;
  std::function<void()> record(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      calls.emplace_back(name, ::GetCurrentThreadId());
      cv.notify_all();
    };
  }
  Callbacks callbacks() {
    return {record("toggle"), record("console"), record("disconnect"), record("quit")};
  }
  bool awaitCount(size_t n, std::chrono::milliseconds timeout = kEventually) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
};

// Records every Shell_NotifyIconW call and passes it on to the real shell.
struct ShellRecorder {
  std::mutex mu;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> calls;
  std::function<BOOL(DWORD, PNOTIFYICONDATAW)> fn() {
    return [this](DWORD op, PNOTIFYICONDATAW d) {
      {
        std::lock_guard lock(mu);
        calls.emplace_back(op, *d);
      }
      return ::Shell_NotifyIconW(op, d);
    };
  }
  std::vector<DWORD> ops() {
    std::lock_guard lock(mu);
    std::vector<DWORD> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
};

// What a failed wait saw: the callbacks that ran, and whether the tray's thread still answers.
std::string describe(Fired& fired, HWND hwnd) {
  std::string out = "fired:";
  for (auto& name : fired.names()) out += " " + name;
  DWORD_PTR answer = 0;
  bool answers = ::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer) != 0;
  return out + (answers ? "; the tray thread answers" : "; the tray thread does not answer");
}

bool awaitTrue(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kEventually) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private temporary folder per test, so the icon file is written fresh each time.
    env.Set(L"TMP", tmp.path());
    env.Set(L"TEMP", tmp.path());
  }
  TempDir tmp;
  EnvGuard env;
  const std::string ico = makeIco();
};

TEST_F(TrayTest, EmptyIconIsRefused) {
  EXPECT_EQ(Tray::New("", "tip", {}).error().text(), "tray icon is empty");
  EXPECT_EQ(Win32Tray::New("", "tip", {}).error().text(), "tray icon is empty");
}

TEST_F(TrayTest, ShownOnItsOwnThreadAndRemovedByStop) {
  auto made = Tray::New(ico, "zantrivola VPN", {});
  ASSERT_TRUE(made.ok());
  auto& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  HWND hwnd = ::FindWindowW(kWindowClassName, L"");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_NE(::GetWindowThreadProcessId(hwnd, nullptr), ::GetCurrentThreadId());
  EXPECT_TRUE(shellShowsIcon(hwnd));
  EXPECT_FALSE(tray.WaitDone(50ms));

  tray.Stop();
  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(shellShowsIcon(hwnd));
  EXPECT_FALSE(classRegistered());
}

TEST_F(TrayTest, IconMessagesAndMenuCommandsFireCallbacksOffTheTrayThread) {
  Fired fired;
  struct MenuSeen {
    HMENU menu = nullptr;
    UINT flags = 0;
    int x = 0, y = 0;
    HWND owner = nullptr;
    std::vector<std::pair<UINT, std::wstring>> items;
  } seen;
  std::atomic<int> shown{0};
  std::atomic<UINT> pick{0};
  Win32Calls calls;
  calls.getCursorPos = [](LPPOINT p) {
    p->x = 640, p->y = 470;
    return TRUE;
  };
  // Stands in for the user: reads the real menu, then picks `pick` (0: dismisses it).
  calls.trackPopupMenu = [&](HMENU m, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    seen.menu = m, seen.flags = flags, seen.x = x, seen.y = y, seen.owner = owner;
    seen.items.clear();
    for (int i = 0; i < ::GetMenuItemCount(m); ++i) {
      wchar_t text[64] = {};
      ::GetMenuStringW(m, i, text, 64, MF_BYPOSITION);
      seen.items.emplace_back(::GetMenuItemID(m, i), text);
    }
    if (pick != 0) ::PostMessageW(owner, WM_COMMAND, pick, 0);
    ++shown;
    return TRUE;
  };
  auto made = Win32Tray::New(ico, "tip", fired.callbacks(), calls);
  ASSERT_TRUE(made.ok());
  auto& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  HWND hwnd = tray.window();
  DWORD trayThread = ::GetWindowThreadProcessId(hwnd, nullptr);

  // Pressing without releasing, other mouse messages and unknown ids fire nothing.
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, WM_LBUTTONDOWN);
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, WM_MOUSEMOVE);
  ::PostMessageW(hwnd, WM_COMMAND, 1004, 0);
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, WM_LBUTTONUP);
  ASSERT_TRUE(fired.awaitCount(1)) << describe(fired, hwnd);
  for (UINT id : {kMenuConsole, kMenuDisconnect, kMenuQuit})
    ::PostMessageW(hwnd, WM_COMMAND, id, 0);
  ASSERT_TRUE(fired.awaitCount(4)) << describe(fired, hwnd);
  std::this_thread::sleep_for(100ms);
  auto names = fired.names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "toggle");
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"toggle", "console", "disconnect", "quit"}));
  for (auto& [name, thread] : fired.calls) {
    EXPECT_NE(thread, trayThread) << name;
    EXPECT_NE(thread, ::GetCurrentThreadId()) << name;
  }

  // Right button released: the menu at the cursor; dismissing it fires nothing.
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, WM_RBUTTONUP);
  ASSERT_TRUE(awaitTrue([&] { return shown == 1; }));
  EXPECT_EQ(seen.flags, 0x22u);
  EXPECT_EQ(seen.x, 640);
  EXPECT_EQ(seen.y, 470);
  EXPECT_EQ(seen.owner, hwnd);
  EXPECT_EQ(seen.menu, tray.menu());
  EXPECT_EQ(seen.items, (std::vector<std::pair<UINT, std::wstring>>{
                            {1001, L"控制台"}, {1002, L"关闭 VPN"}, {0, L""}, {1003, L"退出"}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.names().size(), 4u);
  // Picking "关闭 VPN".
  pick = kMenuDisconnect;
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, WM_RBUTTONUP);
  ASSERT_TRUE(fired.awaitCount(5));
  EXPECT_EQ(fired.names().back(), "disconnect");

  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
}

// A burst of menu commands: each one runs its callback exactly once, none lost, none twice. A
// callback that ends before the tray has handed it off is the case that once lost callbacks.
TEST_F(TrayTest, EveryCommandOfABurstRunsItsCallbackOnce) {
  Fired fired;
  auto made = Win32Tray::New(ico, "tip", fired.callbacks());
  ASSERT_TRUE(made.ok());
  auto& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  HWND hwnd = tray.window();
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    for (UINT id : {kMenuConsole, kMenuDisconnect, kMenuQuit})
      ::PostMessageW(hwnd, WM_COMMAND, id, 0);
  }
  ASSERT_TRUE(fired.awaitCount(3 * kRounds)) << describe(fired, hwnd);
  std::this_thread::sleep_for(100ms);
  std::map<std::string, int> counts;
  for (auto& name : fired.names()) ++counts[name];
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"console", kRounds}, {"disconnect", kRounds}, {"quit", kRounds}}));
  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
}

TEST_F(TrayTest, TaskbarRestartShowsTheIconAgain) {
  ShellRecorder shell;
  Win32Calls calls;
  calls.shellNotifyIcon = shell.fn();
  auto made = Win32Tray::New(ico, "zantrivola VPN", {}, calls);
  ASSERT_TRUE(made.ok());
  auto& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  HWND hwnd = tray.window();
  ASSERT_TRUE(shellShowsIcon(hwnd));

  // A restarted shell knows no icons; then it broadcasts "TaskbarCreated" to every top-level
  // window.
  NOTIFYICONDATAW forget{};
  forget.cbSize = sizeof forget;
  forget.hWnd = hwnd;
  forget.uID = kIconId;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &forget));
  ASSERT_FALSE(shellShowsIcon(hwnd));
  UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, taskbarCreated, 0, 0, SMTO_ABORTIFHUNG, 30000, &answer);
  ASSERT_TRUE(awaitTrue([&] { return shell.ops().size() >= 3; }));
  EXPECT_TRUE(shellShowsIcon(hwnd));
  EXPECT_EQ(shell.ops(), (std::vector<DWORD>{NIM_ADD, NIM_ADD, NIM_MODIFY}));

  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
  EXPECT_EQ(shell.ops().back(), static_cast<DWORD>(NIM_DELETE));
  EXPECT_FALSE(shellShowsIcon(hwnd));
}

TEST_F(TrayTest, TheIconRecordCarriesTheWindowAndACutTooltip) {
  ShellRecorder shell;
  Win32Calls calls;
  calls.shellNotifyIcon = shell.fn();
  std::string tooltip;
  for (int i = 0; i < 63; ++i) tooltip += "ab";
  tooltip += "\xF0\x9F\x94\x92";  // U+1F512: a surrogate pair at units 126 and 127
  auto made = Win32Tray::New(ico, tooltip, {}, calls);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(made.value()->Start().ok());
  ASSERT_EQ(shell.ops(), std::vector<DWORD>{NIM_ADD});
  const NOTIFYICONDATAW& d = shell.calls[0].second;
  EXPECT_EQ(d.cbSize, 976u);
  EXPECT_EQ(d.hWnd, made.value()->window());
  EXPECT_EQ(d.uID, 1u);
  EXPECT_EQ(d.uFlags, 7u);
  EXPECT_EQ(d.uCallbackMessage, 1025u);
  EXPECT_NE(d.hIcon, nullptr);
  // 126 units of text: the pair that does not fit whole is left out, not cut in half.
  std::wstring expected;
  for (int i = 0; i < 63; ++i) expected += L"ab";
  EXPECT_EQ(std::wstring(d.szTip), expected);
  made.value()->Stop();
  ASSERT_TRUE(made.value()->WaitDone(kEventually));
}

// The menu's items as the user sees them: text, or "-" for a separator, and "(grey)" after a
// greyed text item.
std::vector<std::string> menuItems(HMENU menu) {
  std::vector<std::string> out;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    MENUITEMINFOW info{};
    wchar_t text[128] = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 127;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    // A separator always reads as greyed: only text items say it.
    if (info.fType & MFT_SEPARATOR) {
      out.push_back("-");
      continue;
    }
    std::string item = platform::win::Narrow(text);
    if (info.fState & MFS_GRAYED) item += "(grey)";
    out.push_back(item);
  }
  return out;
}

TEST_F(TrayTest, AStatusSetsTheTipAndAGreyFirstLineUntilThePlainStateReturns) {
  ShellRecorder shell;
  Win32Calls calls;
  calls.shellNotifyIcon = shell.fn();
  auto made = Win32Tray::New(ico, "zantrivola VPN", {}, calls);
  ASSERT_TRUE(made.ok());
  Win32Tray& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  using Items = std::vector<std::string>;
  const Items plain = {"控制台", "关闭 VPN", "-", "退出"};
  // The status is applied by a posted message on the tray's thread: wait for the menu to show it.
  auto shows = [&](const Items& want) {
    return awaitTrue([&] { return menuItems(tray.menu()) == want; });
  };
  auto tip = [&] {
    std::lock_guard lock(shell.mu);
    return std::wstring(shell.calls.back().second.szTip);
  };
  EXPECT_TRUE(shows(plain));

  tray.SetStatus("zantrivola VPN - 正在重新连接", "连接中断，正在重新连接…（第 2 次）");
  EXPECT_TRUE(
      shows({"连接中断，正在重新连接…（第 2 次）(grey)", "-", "控制台", "关闭 VPN", "-", "退出"}));
  EXPECT_EQ(tip(), L"zantrivola VPN - 正在重新连接");
  tray.SetStatus("zantrivola VPN - 连接已中断", "自动重新连接失败。");
  EXPECT_TRUE(shows({"自动重新连接失败。(grey)", "-", "控制台", "关闭 VPN", "-", "退出"}));
  EXPECT_EQ(tip(), L"zantrivola VPN - 连接已中断");
  tray.SetStatus("zantrivola VPN", "");
  EXPECT_TRUE(shows(plain));
  EXPECT_EQ(tip(), L"zantrivola VPN");
  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
}

TEST_F(TrayTest, BalloonsComeFromTheShownIconAndAClickOpensTheConsole) {
  EXPECT_EQ(ShowBalloon("nobody shows an icon").error().text(), "no tray icon is shown");
  Fired fired;
  ShellRecorder shell;
  Win32Calls calls;
  calls.shellNotifyIcon = shell.fn();
  auto made = Win32Tray::New(ico, "zantrivola VPN", fired.callbacks(), calls);
  ASSERT_TRUE(made.ok());
  auto& tray = *made.value();
  ASSERT_TRUE(tray.Start().ok());
  HWND hwnd = tray.window();

  struct Case {
    std::string text;
    std::wstring shown;  // what the balloon carries; empty: no balloon at all
    const char* error;   // nullptr: shown
  };
  std::string longest(300, 'a');
  std::string cut_pair(254, 'b');
  cut_pair += "\xF0\x9F\x94\x92";  // a surrogate pair at units 254 and 255: left out whole
  const Case cases[] = {
      {"连接已断开：代理核心意外退出。", L"连接已断开：代理核心意外退出。", nullptr},
      {longest, std::wstring(255, L'a'), nullptr},
      {cut_pair, std::wstring(254, L'b'), nullptr},
      {std::string("a\0b", 3), L"", "notification contains a NUL character"},
      {"", L"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const size_t before = shell.ops().size();
    const auto shown = ShowBalloon(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(shown.ok());
      EXPECT_EQ(shown.error().text(), c.error);
    } else {
      EXPECT_TRUE(shown.ok()) << shown.error().text();
    }
    std::lock_guard lock(shell.mu);
    if (c.shown.empty()) {
      EXPECT_EQ(shell.calls.size(), before);
      continue;
    }
    ASSERT_EQ(shell.calls.size(), before + 1);
    const auto& [op, d] = shell.calls.back();
    EXPECT_EQ(op, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_INFO)) << "only the balloon changes";
    EXPECT_EQ(d.hWnd, hwnd);
    EXPECT_EQ(d.uID, kIconId);
    EXPECT_EQ(std::wstring(d.szInfo), c.shown);
    EXPECT_EQ(std::wstring(d.szInfoTitle), L"zantrivola VPN");
  }
  // Wine's shell shows the balloon: the real call succeeded.
  EXPECT_TRUE(ShowBalloon("已连接。").ok());

  // Clicking the balloon opens the console, as the menu's "控制台" does.
  ::PostMessageW(hwnd, kCallbackMessage, kIconId, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(fired.awaitCount(1)) << describe(fired, hwnd);
  EXPECT_EQ(fired.names(), std::vector<std::string>{"console"});

  tray.Stop();
  ASSERT_TRUE(tray.WaitDone(kEventually));
  EXPECT_EQ(ShowBalloon("after the icon went").error().text(), "no tray icon is shown");
}

TEST_F(TrayTest, FailedStartLeavesNoWindowMenuOrClass) {
  struct Step {
    const char* name;
    std::string error;  // the text before ": <system text>"
  };
  const DWORD code = ERROR_ACCESS_DENIED;
  const std::string cause = ": " + platform::win::ErrorText(code);
  for (int step = 0; step < 9; ++step) {
    HMENU menu = nullptr;
    int appends = 0;
    Win32Calls calls;
    auto fail = [&](int which) {
      if (which != step) return false;
      ::SetLastError(code);
      return true;
    };
    calls.getModuleHandle = [&](LPCWSTR n) { return fail(0) ? nullptr : ::GetModuleHandleW(n); };
    calls.registerClassEx = [&](const WNDCLASSEXW* wc) {
      return fail(1) ? ATOM(0) : ::RegisterClassExW(wc);
    };
    calls.createWindowEx = [&](DWORD ex, LPCWSTR c, LPCWSTR t, DWORD s, int x, int y, int w, int h,
                               HWND p, HMENU m, HINSTANCE i, LPVOID a) {
      return fail(2) ? nullptr : ::CreateWindowExW(ex, c, t, s, x, y, w, h, p, m, i, a);
    };
    calls.createPopupMenu = [&] { return fail(3) ? nullptr : (menu = ::CreatePopupMenu()); };
    calls.appendMenu = [&](HMENU m, UINT f, UINT_PTR id, LPCWSTR text) {
      int n = appends++;
      int which = n == 0 ? 4 : n == 2 ? 5 : -1;  // the first item, and the separator
      return fail(which) ? FALSE : ::AppendMenuW(m, f, id, text);
    };
    calls.loadImage = [&](HINSTANCE i, LPCWSTR n, UINT t, int w, int h, UINT f) {
      return fail(6) ? nullptr : ::LoadImageW(i, n, t, w, h, f);
    };
    calls.shellNotifyIcon = [&](DWORD op, PNOTIFYICONDATAW d) {
      return fail(7) ? FALSE : ::Shell_NotifyIconW(op, d);
    };
    EnvGuard env;
    if (step == 8) {  // the icon file cannot be written: its error comes back unchanged
      env.Set(L"TMP", tmp.Join("missing"));
      env.Set(L"TEMP", tmp.Join("missing"));
    }
    const std::string expected[] = {
        "get module handle failed", "register tray window failed",  "create tray window failed",
        "create tray menu failed",  "append tray menu item failed", "append tray separator failed",
        "load tray icon failed",    "add tray icon failed",         "write tray icon failed"};
    auto made = Win32Tray::New(ico, "tip", {}, calls);
    ASSERT_TRUE(made.ok());
    auto st = made.value()->Start();
    ASSERT_FALSE(st.ok()) << step;
    if (step == 8) {
      EXPECT_EQ(st.error().text().rfind(expected[step] + ": ", 0), 0u) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), expected[step] + cause) << step;
    }
    EXPECT_TRUE(made.value()->WaitDone(kEventually)) << step;
    EXPECT_EQ(::FindWindowW(kWindowClassName, nullptr), nullptr) << step;
    EXPECT_FALSE(classRegistered()) << step;
    if (menu != nullptr) {
      EXPECT_FALSE(::IsMenu(menu)) << step;
    }
    EXPECT_EQ(made.value()->window(), nullptr);
    made.value()->Stop();  // nothing left to stop
  }
}

TEST_F(TrayTest, SecondTrayFailsWithoutHarmingTheFirst) {
  auto first = Tray::New(ico, "one", {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value()->Start().ok());
  auto second = Tray::New(ico, "two", {});
  ASSERT_TRUE(second.ok());
  auto st = second.value()->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "register tray window failed: " + platform::win::ErrorText(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_TRUE(second.value()->WaitDone(kEventually));
  HWND hwnd = ::FindWindowW(kWindowClassName, L"");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(classRegistered());
  EXPECT_TRUE(shellShowsIcon(hwnd));
  first.value()->Stop();
  ASSERT_TRUE(first.value()->WaitDone(kEventually));
  EXPECT_FALSE(classRegistered());
}

TEST_F(TrayTest, StopBeforeStartAndDestructionEndTheThread) {
  auto made = Tray::New(ico, "tip", {});
  ASSERT_TRUE(made.ok());
  made.value()->Stop();  // no window yet: nothing to do
  ASSERT_TRUE(made.value()->Start().ok());
  HWND hwnd = ::FindWindowW(kWindowClassName, L"");
  ASSERT_NE(hwnd, nullptr);
  made.value().reset();  // the destructor still closes the window and joins the thread
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(classRegistered());
}

TEST_F(TrayTest, IconFileIsNamedByItsDigestAndWrittenOnce) {
  auto path = WriteTempIcon("abc");
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value(),
            tmp.path() + "\\zantrivola-tray-a9993e364706816aba3e25717850c26c9cd0d89d.ico");
  EXPECT_EQ(testing_win::ReadFileBytes(path.value()), "abc");
  // An existing file under the name is used as it is, never rewritten.
  ASSERT_TRUE(testing_win::WriteFileBytes(path.value(), "other"));
  auto again = WriteTempIcon("abc");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), path.value());
  EXPECT_EQ(testing_win::ReadFileBytes(path.value()), "other");
}

}  // namespace
}  // namespace zantrivola::tray
