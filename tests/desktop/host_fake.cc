// zantrivola-host-fake: the desktop host around a scripted application object, for tests.
// Prints one line per hook on stdout; reads "quit", "hide", "show" and "notify <sentence>" lines
// on stdin.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/host.h"
#include "base/json.h"
#include "desktop/desktop.h"

namespace {

using namespace zantrivola;
using Clock = std::chrono::steady_clock;

// Say may run on the stdin reader thread as well as on whatever thread calls the hooks and Call,
// so the lock keeps each line whole; flushing at once lets the test reading the pipe see the line
// without waiting for the stdio buffer.
std::mutex g_out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The longest pause of the GTK main loop since the last reset, measured by a 10 ms timer.
std::atomic<int64_t> g_last_tick_us{0};
// Holds the largest gap in microseconds; ResetGap sets it to zero and MaxGap reports it in
// milliseconds.
std::atomic<int64_t> g_max_gap_us{0};
// Steady-clock microseconds, so wall-clock jumps never show up as gaps.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Started by the first ResetGap, so idle measurements do not pay for it.
void StartGapTimer() {
  // call_once makes sure only one timer source is ever added, however many times ResetGap runs.
  static std::once_flag once;
  std::call_once(once, [] {
    g_last_tick_us = NowUs();
    // The 10 ms source runs on the GLib default context, so it fires on time only while the loop
    // is free. If the loop is blocked for 300 ms, the next tick records a gap of about 300000 us.
    g_timeout_add(
        10,
        [](gpointer) -> gboolean {
          const int64_t now = NowUs();
          // exchange stores this tick and returns the previous one in one step, so no tick is
          // counted twice.
          const int64_t gap = now - g_last_tick_us.exchange(now);
          int64_t seen = g_max_gap_us.load();
          // Raises the maximum only when this gap is larger. A failed compare_exchange reloads
          // `seen`, and the loop stops once gap <= seen or the store succeeds.
          while (gap > seen && !g_max_gap_us.compare_exchange_weak(seen, gap)) {
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  });
}

class FakeApp final : public app::HostedApp {
 public:
  // Names and arities that Call accepts. The bridge test expects the page's App object to list its
  // keys in exactly this order.
  std::vector<app::OperationInfo> Operations() const override {
    return {{"Ping", 0},     {"Echo", 2},   {"Fail", 0},       {"Slow", 0},      {"Nothing", 0},
            {"ResetGap", 0}, {"MaxGap", 0}, {"HideToTray", 0}, {"PushStatus", 1}};
  }

  base::Result<std::string> Call(std::string_view name,
                                 const std::vector<std::string>& args) override {
    // Every call is logged before lookup, including unknown names and calls with the wrong arity.
    Say("call " + std::string(name));
    for (const auto& op : Operations()) {
      if (op.name != name) continue;
      // Echo('only one') has one argument against an arity of 2, so it returns "Echo: wrong number
      // of arguments" marked as a UsageError.
      if (op.arity != args.size()) {
        return base::Error::WithDetail(std::string(name) + ": wrong number of arguments",
                                       app::UsageError{});
      }
      // Results are JSON text: strings carry their own quotes, and Nothing returns the JSON
      // literal null.
      if (name == "Ping") return std::string("\"zantrivola VPN backend ready\"");
      if (name == "Echo")
        return base::DumpCompact(base::OrderedJSON{{"first", args[0]}, {"second", args[1]}});
      // The error text mixes non-ASCII text, a quote, a backslash and a closing script tag, so the
      // test can check that each comes back unchanged.
      if (name == "Fail") return base::Error("连接失败，请切换线路重试。 \"quoted\" \\ </script>");
      if (name == "Slow") {
        // Blocks the thread running this call for 2 s. The bridge test expects two of these to
        // overlap while the main loop keeps ticking.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return std::string("\"slow done\"");
      }
      if (name == "Nothing") return std::string("null");
      if (name == "ResetGap") {
        StartGapTimer();
        // The first ResetGap starts the timer. Each ResetGap then zeroes the maximum so that only
        // the pauses after it are measured.
        g_max_gap_us = 0;
        return std::string("null");
      }
      // Integer division by 1000 truncates: a gap of 249999 us reports 249.
      if (name == "MaxGap") return std::to_string(g_max_gap_us.load() / 1000);
      // Hands the argument to the host as a pushed status, as the app does on a change.
      if (name == "PushStatus") {
        // host_ stays null until OnStartup, so calls arriving earlier get an error instead.
        if (host_ == nullptr) return base::Error("application window is not ready");
        host_.load()->PushStatus(args[0]);
        return std::string("null");
      }
      if (name == "HideToTray") {
        if (host_ == nullptr) return base::Error("application window is not ready");
        host_.load()->Hide();
        return std::string("null");
      }
    }
    // Reached only for names not in Operations.
    return base::Error::WithDetail("unknown operation: " + std::string(name), app::UsageError{});
  }

  void OnStartup(app::WindowHost* host) override {
    host_ = host;
    Say("startup");
  }
  bool OnBeforeClose() override {
    Say("before-close");
    // Once "quit" has set quitting_, this returns false; otherwise it hides the window and returns
    // true.
    if (quitting_) return false;
    if (host_ != nullptr) host_.load()->Hide();
    return true;
  }
  void OnShutdown() override { Say("shutdown"); }
  void OnSecondLaunch() override {
    Say("second-launch");
    // Loads the atomic once, so every step below uses the same host pointer.
    app::WindowHost* host = host_;
    if (host == nullptr) return;
    host->Show();
    host->Unminimise();
    // Keeps the window on top for 160 ms and then clears it, which brings the window forward
    // without leaving it pinned.
    host->SetAlwaysOnTop(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(160));
    host->SetAlwaysOnTop(false);
  }

  // Commands from the test on stdin.
  void Command(const std::string& line) {
    // Commands that arrive before OnStartup are dropped.
    app::WindowHost* host = host_;
    if (host == nullptr) return;
    if (line == "quit") {
      quitting_ = true;
      host->Quit();
    } else if (line == "hide") {
      host->Hide();
    } else if (line == "show") {
      host->Show();
    } else if (line.starts_with("notify ")) {
      // substr(7) strips the seven characters of "notify ".
      host->Notify(line.substr(7));
    }
  }

 private:
  // Atomic because OnStartup, the stdin thread and calls read and write it from different threads.
  std::atomic<app::WindowHost*> host_{nullptr};
  std::atomic<bool> quitting_{false};
};

}  // namespace

int main(int argc, char** argv) {
  desktop::PrepareHostProcess();
  desktop::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    // The flags are also kept in options.args, which receives every argument.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--hidden") == 0) options.start_hidden = true;
    options.args.emplace_back(argv[i]);
  }
  FakeApp app;
  // In automation mode stdin is never read; the WebDriver test starts the host with --automation.
  if (!options.automation) {
    // The detached reader ends when getline hits EOF on stdin.
    std::thread([&app] {
      std::string line;
      while (std::getline(std::cin, line)) app.Command(line);
    }).detach();
  }
  // On failure, the error text goes to stderr and the exit code is 1; "exit" is printed only after
  // a successful run.
  const base::Status status = desktop::RunDesktop(app, options);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().text().c_str());
    return 1;
  }
  Say("exit");
  return 0;
}
