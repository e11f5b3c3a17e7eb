// The Linux system event source against real channels: a private bus (a dbus-daemon of its own,
// named by DBUS_SYSTEM_BUS_ADDRESS) with a stand-in logind that owns logind's name and emits
// PrepareForSleep, and rtnetlink inside a network namespace this test makes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_events.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "support/sandbox.h"

namespace zantrivola::platform {
namespace {

using namespace std::chrono_literals;

// Collects what a source delivers.
class Inbox {
 public:
  std::function<void(SystemEvent)> Sink() {
    return [this](SystemEvent e) {
      std::lock_guard lock(mu_);
      got_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until `n` events have arrived (or 10 s pass); the events so far.
  std::vector<SystemEvent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SystemEvent> got_;
};

class SystemEventsTest : public testing::SandboxTest {};

TEST_F(SystemEventsTest, LogindSleepAndResumeFromAPrivateSystemBus) {
  if (rig::FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "no dbus-daemon";
  const std::string log = (root() / "bus.log").string();
  auto bus = rig::Process::Start(
      {.argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"},
       .output = log});
  ASSERT_TRUE(bus.ok()) << bus.error().text();
  std::string address;
  for (int i = 0; i < 200 && address.empty(); ++i) {
    const std::string out = bus->Output();
    if (auto nl = out.find('\n'); nl != std::string::npos) address = out.substr(0, nl);
    if (address.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(address.empty()) << bus->Output();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  Inbox inbox;
  // Only the bus is of interest here: every network change is filtered out... by name it
  // cannot be, so the events are told apart by kind below.
  auto source = NewSystemEventSource({});
  ASSERT_TRUE(source->Start(inbox.Sink()).ok());

  // The stand-in logind: owns logind's name on the bus and emits as logind does.
  GError* error = nullptr;
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(logind, nullptr) << (error ? error->message : "");
  GVariant* owned = g_dbus_connection_call_sync(
      logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(owned, nullptr) << (error ? error->message : "");
  g_variant_unref(owned);
  auto emit = [&](const char* sender, gboolean sleeping) {
    GDBusConnection* from = logind;
    if (sender != nullptr) {
      from = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      ASSERT_NE(from, nullptr);
    }
    ASSERT_TRUE(g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", sleeping), nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(from, nullptr, nullptr));
    if (from != logind) {
      g_dbus_connection_close_sync(from, nullptr, nullptr);
      g_object_unref(from);
    }
  };

  // A signal of that name from someone else is not logind's and is not believed.
  emit("impostor", TRUE);
  emit(nullptr, TRUE);
  emit(nullptr, FALSE);
  std::vector<SystemEvent> got = inbox.WaitFor(2);
  std::erase(got, SystemEvent::kNetworkChanged);  // the machine's own network may move
  EXPECT_EQ(got, (std::vector<SystemEvent>{SystemEvent::kSleeping, SystemEvent::kResumed}));

  source->Stop();
  source->Stop();
  emit(nullptr, TRUE);
  g_dbus_connection_close_sync(logind, nullptr, nullptr);
  g_object_unref(logind);
  got = inbox.WaitFor(0);
  std::erase(got, SystemEvent::kNetworkChanged);
  EXPECT_EQ(got.size(), 2u) << "nothing is delivered after Stop";
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SystemEventsTest, NetworkChangesInANamespaceExceptTheTunnelsOwn) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // No bus here: the source works with rtnetlink alone.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root() / "no-bus").string()).c_str(), 1);
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns->client()});
    auto r = rig::RunCommand(args, root(), base::Context::Background().WithTimeout(10s));
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.error().text());
  };

  Inbox inbox;
  auto source =
      NewSystemEventSource({.ignoredInterfacePrefixes = {"tun"}, .ignoredRouteTables = {2022}});
  // The netlink socket belongs to the namespace of the thread that opens it.
  base::Status started;
  ASSERT_TRUE(rig::RunInNetns(ns->client(), [&] { started = source->Start(inbox.Sink()); }).ok());
  ASSERT_TRUE(started.ok()) << started.error().text();

  // The core's own doings: a link named like its tunnel, routes through it and in its table.
  ip({"link", "add", "tun3", "type", "veth", "peer", "name", "tun4"});
  ip({"link", "set", "tun3", "up"});
  ip({"link", "set", "tun4", "up"});
  ip({"route", "add", "10.77.0.0/16", "dev", "tun3"});
  ip({"route", "add", "10.78.0.0/16", "via", rig::NetnsPair::kServerIP, "table", "2022"});
  // Then a real change: the default route goes.
  ip({"route", "del", "default"});
  std::vector<SystemEvent> got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], SystemEvent::kNetworkChanged);
  // And comes back: news again.
  ip({"route", "add", "default", "via", rig::NetnsPair::kServerIP});
  EXPECT_EQ(inbox.WaitFor(2).size(), 2u);
  source->Stop();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace zantrivola::platform
