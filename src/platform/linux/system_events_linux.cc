// System events on Linux: logind's PrepareForSleep on the system bus and rtnetlink link and
// route notifications, both served by one GLib main loop on the source's own thread.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system_events.h"

namespace zantrivola::platform {
namespace {

bool HasIgnoredPrefix(const SystemEventFilter& filter, const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  return std::any_of(filter.ignoredInterfacePrefixes.begin(), filter.ignoredInterfacePrefixes.end(),
                     [&](const std::string& p) { return !p.empty() && n.starts_with(p); });
}

// Whether one rtnetlink message is news: a link or route change not of the core's own tunnel.
bool IsNews(const SystemEventFilter& filter, const nlmsghdr* h) {
  char name[IF_NAMESIZE] = {};
  if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_IFNAME) {
        const size_t n = std::min<size_t>(RTA_PAYLOAD(a), sizeof name - 1);
        std::copy_n(static_cast<const char*>(RTA_DATA(a)), n, name);
        name[n] = '\0';
      }
    }
    return !HasIgnoredPrefix(filter, name);
  }
  if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    std::uint32_t table = rt->rtm_table;
    int oif = 0;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
      } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
        oif = *static_cast<const int*>(RTA_DATA(a));
      }
    }
    const auto& tables = filter.ignoredRouteTables;
    if (std::find(tables.begin(), tables.end(), table) != tables.end()) return false;
    // A route through a link already gone has no name left; it is news unless its table said.
    if (oif != 0 && if_indextoname(static_cast<unsigned>(oif), name) != nullptr &&
        HasIgnoredPrefix(filter, name)) {
      return false;
    }
    return true;
  }
  return false;
}

class LinuxSystemEvents : public SystemEventSource {
 public:
  explicit LinuxSystemEvents(SystemEventFilter filter) : filter_(std::move(filter)) {}
  ~LinuxSystemEvents() override { Stop(); }
  LinuxSystemEvents(const LinuxSystemEvents&) = delete;
  LinuxSystemEvents& operator=(const LinuxSystemEvents&) = delete;

  base::Status Start(std::function<void(SystemEvent)> sink) override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return base::Error("system events already started");
    sink_ = std::move(sink);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);

    std::string problems;
    if (base::Status st = openNetlink(); !st.ok()) problems += st.error().text();
    if (base::Status st = openBus(); !st.ok()) {
      if (!problems.empty()) problems += "; ";
      problems += st.error().text();
    }
    if (netlinkFd_ < 0 && bus_ == nullptr) {
      releaseLocked();
      return base::Error("no system event channel: " + problems);
    }
    // One channel missing is common (no system bus in a container) and no fault: not logged.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return base::Ok();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      // The quit runs on the loop's own thread, so it cannot slip in before the loop runs.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    releaseLocked();
  }

 private:
  base::Status openNetlink() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return base::Error("rtnetlink socket failed");
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return base::Error("rtnetlink bind failed");
    }
    netlinkFd_ = fd;
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    GUnixFDSourceFunc ready = [](gint, GIOCondition, gpointer self) -> gboolean {
      static_cast<LinuxSystemEvents*>(self)->readNetlink();
      return G_SOURCE_CONTINUE;
    };
    // A unix fd source calls its callback with the fd and condition first, as GLib documents;
    // the cast through the generic function type is how GLib expects it to be registered.
    g_source_set_callback(
        source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), this, nullptr);
    netlinkSource_ = g_source_attach(source, context_);
    g_source_unref(source);
    return base::Ok();
  }

  base::Status openBus() {
    // The bus is opened with the loop's context as the thread default, so its signals are
    // delivered on the loop's thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus_ != nullptr) {
      subscription_ = g_dbus_connection_signal_subscribe(
          bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
          "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer self) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
            gboolean sleeping = FALSE;
            g_variant_get(parameters, "(b)", &sleeping);
            static_cast<LinuxSystemEvents*>(self)->sink_(sleeping ? SystemEvent::kSleeping
                                                                  : SystemEvent::kResumed);
          },
          this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (bus_ != nullptr) return base::Ok();
    std::string text = "system bus unavailable";
    if (error != nullptr) {
      text += ": " + std::string(error->message);
      g_error_free(error);
    }
    return base::Error(text);
  }

  void readNetlink() {
    alignas(nlmsghdr) char buf[16384];
    bool news = false;
    for (;;) {
      const ssize_t n = recv(netlinkFd_, buf, sizeof buf, 0);
      if (n <= 0) break;  // drained (EAGAIN), or an overrun (ENOBUFS): news either way below
      // The kernel's NLMSG_OK mixes signed and unsigned lengths; the walk is written out.
      const auto size = static_cast<size_t>(n);
      size_t offset = 0;
      while (offset + sizeof(nlmsghdr) <= size) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf + offset);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) break;
        news = news || IsNews(filter_, h);
        offset += NLMSG_ALIGN(h->nlmsg_len);
      }
    }
    if (errno == ENOBUFS) news = true;  // messages were lost: something changed
    // One hint per burst: the listener settles before it acts anyway.
    if (news) sink_(SystemEvent::kNetworkChanged);
  }

  void releaseLocked() {
    if (bus_ != nullptr) {
      if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      subscription_ = 0;
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (netlinkSource_ != 0) {
      if (GSource* s = g_main_context_find_source_by_id(context_, netlinkSource_)) {
        g_source_destroy(s);
      }
      netlinkSource_ = 0;
    }
    if (netlinkFd_ >= 0) close(netlinkFd_);
    netlinkFd_ = -1;
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (context_ != nullptr) g_main_context_unref(context_);
    context_ = nullptr;
  }

  const SystemEventFilter filter_;
  std::mutex mu_;  // serialises Start and Stop
  std::function<void(SystemEvent)> sink_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  int netlinkFd_ = -1;
  guint netlinkSource_ = 0;
  std::thread thread_;
};

}  // namespace

bool InterfaceUp(const std::string& prefix) {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = false;
  for (struct if_nameindex* n = names; fd >= 0 && !up && n->if_index != 0; ++n) {
    if (std::string_view(n->if_name).substr(0, prefix.size()) != prefix) continue;
    ifreq req{};
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
  }
  if (fd >= 0) close(fd);
  if_freenameindex(names);
  return up;
}

std::unique_ptr<SystemEventSource> NewSystemEventSource(SystemEventFilter filter) {
  return std::make_unique<LinuxSystemEvents>(std::move(filter));
}

}  // namespace zantrivola::platform
