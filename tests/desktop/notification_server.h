// A stand-in for the desktop's notification service, for tests of the real program.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zantrivola::testing {

// A minimal org.freedesktop.Notifications server on its own connection, thread and context:
// records each body it is sent and answers with ids from 7 on.
class TestNotificationServer {
 public:
  // Starts the server thread and blocks until Run has connected, registered the object and
  // requested the name. Notifications sent after construction therefore reach this server.
  explicit TestNotificationServer(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // Quitting the loop lets Run release its objects on its own thread; join waits for that to
  // finish.
  ~TestNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Waits until at least n bodies have arrived; returns false if the limit passes first.
  bool WaitForBodies(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
  }
  // Returns a copy taken under the lock, since the server thread may still append.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // What the desktop sends when the user clicks notification `id`.
  void Activate(guint32 id) {
    // The id goes through an atomic because the callback below reads it on the server thread.
    activate_ = id;
    // g_main_context_invoke runs the callback in ctx_, the context the server thread iterates, so
    // the signal is emitted there. A null destination sends it as a broadcast, with "default" as
    // the action key.
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<TestNotificationServer*>(data);
          g_dbus_connection_emit_signal(self->conn_, nullptr, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", self->activate_.load(), "default"),
                                        nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  void Run(const std::string& address) {
    // Pushing ctx_ as thread default makes the connection created below dispatch its callbacks in
    // this thread's loop.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus do the bus handshake, so the connection gets a unique
    // name and can own names.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(conn_, nullptr) << (error ? error->message : "");
    static const char kXml[] = R"XML(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    </interface></node>)XML";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TestNotificationServer*>(data);
          const gchar* body = nullptr;
          // Child 4 of Notify's parameters is the body (after app name, replaces id, icon and
          // summary). "&s" borrows a pointer into params, and push_back copies it into a
          // std::string.
          g_variant_get_child(params, 4, "&s", &body);
          guint32 id = 0;
          {
            std::lock_guard lock(self->mu_);
            self->bodies_.push_back(body);
            // The first body gets id 7, the second 8, and so on.
            id = static_cast<guint32>(6 + self->bodies_.size());
          }
          // Waiters are woken after the lock is released, so they can take it at once.
          self->cv_.notify_all();
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        },
        nullptr,
        nullptr,
        {}};
    const guint reg =
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Owning the well-known name routes messages sent to it to this connection. The reply is only
    // released, not checked.
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Runs until the destructor quits the loop; the cleanup after it undoes the setup in reverse
    // order.
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(conn_, reg);
    g_dbus_node_info_unref(node);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::atomic<guint32> activate_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::string> bodies_;
};

}  // namespace zantrivola::testing
