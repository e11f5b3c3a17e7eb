/*
 * Publishes a tray icon on the session D-Bus as a StatusNotifierItem with a dbusmenu menu, all
 * driven by one dedicated thread with its own GLib main context. Start spawns Run, which makes
 * that context the thread default, runs Impl::Init and keeps Start blocked until Init's status is
 * stored in `ready`; on success the loop runs until RequestQuit posts a quit, and Cleanup then
 * tears everything down. Other threads reach the tray only through the mu-guarded loop pointers:
 * SetStatus and RequestQuit schedule work on the loop's context, so ApplyStatus and the bus state
 * are touched on the tray's thread. Clicks arrive through the item's Activate method and through a
 * connection filter on menu calls, and every callback is posted to the shared worker pool.
 */
#include "tray/tray.h"

#include <chrono>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>

#include "appmeta/meta.h"
#include "base/files.h"
#include "base/worker_pool.h"

namespace zantrivola::tray {
namespace {

// kMenuPath is also what the Menu property returns and what OnIncoming matches calls against.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Bounds each bus call and also the whole wait in AwaitMenuExported.
constexpr int kBusTimeoutMs = 5000;

// Properties are served by OnGetProperty and signals are emitted by ApplyStatus; of the methods
// only Activate does anything.
constexpr char kItemXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Lets several trays in one process request distinct bus names (pid plus counter).
std::atomic<int> g_item_counter{0};

// Takes ownership of the GError and frees it.
std::string TakeGError(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Pixel data as StatusNotifierItem wants it: ARGB32 in network byte order.
GVariant* PixmapOf(GdkPixbuf* source, int size) {
  // Scales to a square of the given size and rewrites each pixel from R,G,B(,A) order into
  // A,R,G,B; a pixbuf without alpha is made fully opaque (255).
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
  if (scaled == nullptr) return nullptr;
  const int channels = gdk_pixbuf_get_n_channels(scaled);
  const bool alpha = gdk_pixbuf_get_has_alpha(scaled);
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const guchar* pixels = gdk_pixbuf_get_pixels(scaled);
  // Four bytes per pixel, so a 16-pixel icon takes 1024 bytes.
  std::string argb(static_cast<size_t>(size) * size * 4, '\0');
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Rows are addressed by rowstride because they may be padded beyond size * channels bytes.
      const guchar* p =
          pixels + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * channels;
      char* out = argb.data() + (static_cast<size_t>(y) * size + x) * 4;
      out[0] = static_cast<char>(alpha ? p[3] : 255);
      out[1] = static_cast<char>(p[0]);
      out[2] = static_cast<char>(p[1]);
      out[3] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(scaled);
  // The fixed array copies the bytes, so argb may go out of scope afterwards.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", size, size, bytes);
}

}  // namespace

struct Tray::Impl {
  Callbacks callbacks;
  std::string icon;
  std::string tooltip;
  // A state that asks for the user's attention is shown (the tray's thread only).
  bool attention = false;

  std::mutex mu;  // guards loop_ctx, loop, stop_requested, ready, done
  std::condition_variable cv;
  GMainContext* loop_ctx = nullptr;
  GMainLoop* loop = nullptr;
  // Makes Stop one-shot; the destructor calls RequestQuit directly instead.
  std::atomic<bool> stop_once{false};
  // Empty until Init has finished on the tray's thread; Start waits for it through cv, which also
  // signals done.
  std::optional<base::Status> ready;
  bool done = false;

  // Owned by the tray's thread.
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0;
  guint watch_id = 0;
  guint filter_id = 0;
  std::string bus_name;
  std::string watcher_owner;  // the watcher we are registered with; empty when none
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  // Holds its own sunk reference; each property read hands out an extra reference.
  GVariant* pixmaps = nullptr;

  // Moves callbacks off the bus threads onto the worker pool; an empty callback is dropped.
  static void Invoke(const std::function<void()>& callback) {
    if (callback) base::WorkerPool::Shared().Post(callback);
  }

  base::Status Init();
  void Cleanup();
  void ApplyStatus(std::string tip, bool needsAttention);
  base::Status RegisterWithWatcher(const std::string& owner);
  void BuildMenu();
  bool MenuExported();
  void AwaitMenuExported();

  // Every method receives an empty reply; only Activate triggers OnToggle. It is dispatched on the
  // tray's thread because the object was registered while the tray's context was the thread
  // default.
  static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") == 0) Invoke(self->callbacks.OnToggle);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Title and ToolTip both show the current tooltip, Status follows attention, and the icon is
  // offered only as pixmaps, with an empty IconName.
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(appmeta::kAppName);
    if (n == "Title") return g_variant_new_string(self->tooltip.c_str());
    if (n == "Status") return g_variant_new_string(self->attention ? "NeedsAttention" : "Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") return g_variant_ref(self->pixmaps);
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_ref(self->pixmaps), self->tooltip.c_str(),
                           "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // Menu picks are read off the bus directly: dbusmenu-glib answers the call but would
  // deliver "item-activated" through the global default main context, which belongs to the
  // GTK thread (and runs nowhere in a program without one).
  static GDBusMessage* OnIncoming(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    // Runs for every message on the connection; anything other than an incoming dbusmenu call on
    // kMenuPath passes straight through. Matching messages are returned as well, so the menu
    // server still answers them.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), kMenuPath) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0) {
      return message;
    }
    // The data is the filter's own copy of the callbacks, not Impl, so it stays valid after Impl
    // has gone.
    const auto& callbacks = *static_cast<const Callbacks*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    // Only "clicked" events on the three known ids do anything; the root (0) and the separator
    // (1004) are ignored.
    auto pick = [&](gint32 id, const gchar* event) {
      if (g_strcmp0(event, "clicked") != 0) return;
      switch (id) {
        case kMenuConsole:
          Invoke(callbacks.OnConsole);
          break;
        case kMenuDisconnect:
          Invoke(callbacks.OnDisconnect);
          break;
        case kMenuQuit:
          Invoke(callbacks.OnQuit);
          break;
        default:
          break;
      }
    };
    const gchar* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "Event") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
      gint32 id = 0;
      const gchar* event = nullptr;
      // The body holds id, event name, data and timestamp; "&s" borrows the name from the body,
      // which lives as long as the message.
      g_variant_get(body, "(i&svu)", &id, &event, nullptr, nullptr);
      pick(id, event);
    } else if (g_strcmp0(member, "EventGroup") == 0 && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(body, "(a(isvu))", &iter);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(iter, "(i&svu)", &id, &event, nullptr, nullptr)) pick(id, event);
      g_variant_iter_free(iter);
    }
    return message;
  }

  // A watcher (re)appeared: a restarted panel forgets its items, so register again.
  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The owner Init registered with is skipped, so the appeared callback that follows setting up
    // the watch does not register a second time.
    if (self->watcher_owner == owner) return;
    (void)self->RegisterWithWatcher(owner);
  }

  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    // Forgetting the owner lets the next watcher to appear, whatever its owner, trigger a new
    // registration.
    static_cast<Impl*>(data)->watcher_owner.clear();
  }
};

// The file is named by the SHA-1 of its content, so the same icon bytes reuse one file. A new file
// is created exclusively, without following links and with mode 0600; writes are repeated after
// partial writes and EINTR, and on failure the partial file is removed.
base::Result<std::string> WriteTempIcon(std::string_view icon) {
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(icon.data()), icon.size());
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const std::string path = (dir / ("zantrivola-tray-" + std::string(digest) + ".ico")).string();
  g_free(digest);
  struct stat st {};
  // Any existing entry at that path is used as it is.
  if (stat(path.c_str(), &st) == 0) return path;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Error("write tray icon failed: " + base::ErrnoText(errno));
  }
  size_t written = 0;
  while (written < icon.size()) {
    const ssize_t n = write(fd, icon.data() + written, icon.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string cause = base::ErrnoText(errno);
      close(fd);
      unlink(path.c_str());
      return base::Error("write tray icon failed: " + cause);
    }
    written += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

// The item's tooltip, title and status, announced to the panel. The menu keeps its items:
// dbusmenu-glib announces menu changes from the global default context, which is the GTK
// thread's, so changing the menu from this thread would race with it.
void Tray::Impl::ApplyStatus(std::string tip, bool needsAttention) {
  // An unchanged status emits nothing.
  if (tip == tooltip && needsAttention == attention) return;
  tooltip = std::move(tip);
  attention = needsAttention;
  // Before the item is registered the values are only stored; OnGetProperty serves them later.
  if (conn == nullptr || item_registration == 0) return;
  // These signals carry no arguments, so the panel reads Title and ToolTip again; NewStatus
  // carries the new status itself.
  for (const char* signal : {"NewTitle", "NewToolTip"}) {
    g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                  nullptr);
  }
  g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, "NewStatus",
                                g_variant_new("(s)", attention ? "NeedsAttention" : "Active"),
                                nullptr);
}

void Tray::Impl::BuildMenu() {
  menu_server = dbusmenu_server_new(kMenuPath);
  // The root has id 0; the item ids are the ones OnIncoming switches on.
  menu_root = dbusmenu_menuitem_new_with_id(0);
  auto add = [&](int id, const char* label) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(id);
    if (label != nullptr) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    }
    dbusmenu_menuitem_child_append(menu_root, item);
    // Only the local reference is dropped once the item has been appended.
    g_object_unref(item);
  };
  add(kMenuConsole, "控制台");
  add(kMenuDisconnect, "关闭 VPN");
  // A null label makes this item a separator.
  add(1004, nullptr);
  add(kMenuQuit, "退出");
  dbusmenu_server_set_root(menu_server, menu_root);
}

// Asks our own bus name for the menu's properties, serving the call from this thread's
// context meanwhile: the menu server exports itself only once its own bus lookup has come back
// through that context, and until then the path answers "no such object".
bool Tray::Impl::MenuExported() {
  struct Probe {
    bool done = false;
    bool ok = false;
  } probe;
  // Addressed to our own unique name, so the call crosses the bus and returns to this connection.
  g_dbus_connection_call(
      conn, g_dbus_connection_get_unique_name(conn), kMenuPath, "org.freedesktop.DBus.Properties",
      "GetAll", g_variant_new("(s)", "com.canonical.dbusmenu"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Probe*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p->ok = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
        p->done = true;
      },
      &probe);
  while (!probe.done) g_main_context_iteration(loop_ctx, TRUE);
  return probe.ok;
}

// A panel asks for the menu as soon as the item registers: register only once it is served.
void Tray::Impl::AwaitMenuExported() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusTimeoutMs);
  // Each try may itself block up to kBusTimeoutMs, so the total wait can exceed the deadline.
  // Between tries pending events are drained with a 5 ms pause. When the deadline passes this
  // returns anyway and registration goes ahead.
  while (!MenuExported() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(loop_ctx, FALSE)) {
    }
    g_usleep(5000);
  }
}

base::Status Tray::Impl::RegisterWithWatcher(const std::string& owner) {
  GError* error = nullptr;
  // NO_AUTO_START keeps the bus from launching a watcher; the item is announced by our well-known
  // bus name.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::Error("add tray icon failed: " + TakeGError(error));
  g_variant_unref(reply);
  watcher_owner = owner;
  return base::Ok();
}

// Steps, each needing the previous ones: connection, icon pixmaps, menu, filter, item object, bus
// name, watcher lookup, menu wait, registration, watch. An early return leaves whatever was set up
// for Cleanup, which Run calls on failure.
base::Status Tray::Impl::Init() {
  GError* error = nullptr;
  conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (conn == nullptr) return base::Error("connect session bus failed: " + TakeGError(error));

  auto path = WriteTempIcon(icon);
  if (!path.ok()) return path.error();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
  if (pixbuf == nullptr) return base::Error("load tray icon failed: " + TakeGError(error));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 22, 32, 48, 64}) {
    // A size that fails to scale is skipped; if all fail the property is an empty array.
    if (GVariant* pixmap = PixmapOf(pixbuf, size)) g_variant_builder_add_value(&builder, pixmap);
  }
  g_object_unref(pixbuf);
  // Takes ownership of the builder's floating result.
  pixmaps = g_variant_ref_sink(g_variant_builder_end(&builder));

  BuildMenu();
  // The filter may outlive this object by a moment on GDBus's thread: it gets its own copy.
  filter_id =
      g_dbus_connection_add_filter(conn, &Impl::OnIncoming, new Callbacks(callbacks),
                                   [](gpointer data) { delete static_cast<Callbacks*>(data); });

  node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) return base::Error("register tray item failed: " + TakeGError(error));
  // No set_property handler, so every property stays read-only.
  static const GDBusInterfaceVTable vtable = {
      &Impl::OnMethodCall, &Impl::OnGetProperty, nullptr, {}};
  // Impl is passed as user data; Cleanup unregisters the object before Impl can be destroyed.
  item_registration = g_dbus_connection_register_object(
      conn, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, this,
      nullptr, &error);
  if (item_registration == 0) {
    return base::Error("register tray item failed: " + TakeGError(error));
  }

  // The pid and counter make the name unique per tray, such as "...-1234-1".
  bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
             std::to_string(++g_item_counter);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    bus_name.clear();
    return base::Error("register tray item failed: " + TakeGError(error));
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Any reply but 1 counts as failure; clearing bus_name keeps Cleanup from releasing a name we do
  // not hold.
  if (result != 1) {
    bus_name.clear();
    return base::Error("register tray item failed: bus name is taken");
  }

  reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetNameOwner",
                                      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  // GetNameOwner fails when no watcher owns the name; that error text is dropped in favour of a
  // clearer message.
  if (reply == nullptr) {
    g_error_free(error);
    return base::Error("add tray icon failed: no StatusNotifierWatcher on the session bus");
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // Copied because owner points into the reply, which is released on the next line.
  const std::string watcher = owner;
  g_variant_unref(reply);
  AwaitMenuExported();
  if (auto st = RegisterWithWatcher(watcher); !st.ok()) return st;

  // Set up only after the first registration succeeds; its first appeared callback then meets the
  // same owner and does nothing.
  watch_id = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Impl::OnWatcherAppeared, &Impl::OnWatcherVanished,
                                            this, nullptr);
  // The menu server finishes exporting itself from this context; let it before reporting ready.
  while (g_main_context_iteration(loop_ctx, FALSE)) {
  }
  return base::Ok();
}

// Each resource is released only if set and then reset, so it handles a partial Init and a second
// call.
void Tray::Impl::Cleanup() {
  if (watch_id != 0) g_bus_unwatch_name(watch_id);
  watch_id = 0;
  if (item_registration != 0) g_dbus_connection_unregister_object(conn, item_registration);
  item_registration = 0;
  if (filter_id != 0) g_dbus_connection_remove_filter(conn, filter_id);
  filter_id = 0;
  if (menu_server != nullptr) g_object_unref(menu_server);
  menu_server = nullptr;
  if (menu_root != nullptr) g_object_unref(menu_root);
  menu_root = nullptr;
  // Released synchronously and the reply ignored; this runs before the connection is let go.
  if (conn != nullptr && !bus_name.empty()) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  bus_name.clear();
  watcher_owner.clear();
  if (node != nullptr) g_dbus_node_info_unref(node);
  node = nullptr;
  if (pixmaps != nullptr) g_variant_unref(pixmaps);
  pixmaps = nullptr;
  // Drain what the unexports queued on this context, then let go of the connection.
  while (g_main_context_iteration(loop_ctx, FALSE)) {
  }
  if (conn != nullptr) {
    // Flushing sends queued messages, such as the name release, before the last reference is
    // dropped.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  conn = nullptr;
}

// No thread yet; Start launches it.
Tray::Tray(std::string icon, std::string tooltip, Callbacks callbacks)
    : impl_(std::make_unique<Impl>()) {
  impl_->icon = std::move(icon);
  impl_->tooltip = std::move(tooltip);
  impl_->callbacks = std::move(callbacks);
}

// Without Start the loop is null and the thread not joinable, so both steps do nothing.
Tray::~Tray() {
  RequestQuit();
  if (thread_.joinable()) thread_.join();
}

base::Result<std::unique_ptr<Tray>> Tray::New(std::string_view icon, std::string tooltip,
                                              Callbacks callbacks) {
  // An empty icon is rejected before any thread or bus work.
  if (icon.empty()) return base::Error("tray icon is empty");
  return std::unique_ptr<Tray>(
      new Tray(std::string(icon), std::move(tooltip), std::move(callbacks)));
}

base::Status Tray::Start() {
  {
    std::lock_guard lock(impl_->mu);
    // A second Start, even after the tray has stopped, reports "tray already started", since the
    // thread stays joinable.
    if (thread_.joinable()) return base::Error("tray already started");
  }
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(impl_->mu);
  // Returns Init's status; on failure the thread has already cleaned up and is finishing by
  // itself.
  impl_->cv.wait(lock, [&] { return impl_->ready.has_value(); });
  return *impl_->ready;
}

void Tray::Run() {
  Impl& s = *impl_;
  GMainContext* ctx = g_main_context_new();
  // As the thread default, this context receives the GDBus callbacks for method calls, property
  // reads, the name watch and the menu server.
  g_main_context_push_thread_default(ctx);
  {
    std::lock_guard lock(s.mu);
    // Published under mu so SetStatus and RequestQuit can reach the loop before Init finishes.
    s.loop_ctx = ctx;
    s.loop = g_main_loop_new(ctx, FALSE);
  }
  base::Status status = s.Init();
  const bool ok = status.ok();
  // Cleanup runs before ready is set, so a failing Start returns only after teardown.
  if (!ok) s.Cleanup();
  {
    std::lock_guard lock(s.mu);
    s.ready = std::move(status);
  }
  s.cv.notify_all();
  if (ok) {
    g_main_loop_run(s.loop);
    s.Cleanup();
  }
  {
    // Once these are null, SetStatus and RequestQuit do nothing.
    std::lock_guard lock(s.mu);
    g_main_loop_unref(s.loop);
    s.loop = nullptr;
    s.loop_ctx = nullptr;
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  {
    std::lock_guard lock(s.mu);
    // Signals WaitDone after the context has been released.
    s.done = true;
  }
  s.cv.notify_all();
}

void Tray::Stop() {
  // Only the first Stop posts a quit.
  if (impl_->stop_once.exchange(true)) return;
  RequestQuit();
}

void Tray::SetStatus(std::string tooltip, const std::string& menuLine) {
  struct Change {
    Impl* impl;
    std::string tooltip;
    // True when menuLine is not empty; it becomes the item's NeedsAttention status.
    bool attention;
  };
  std::lock_guard lock(impl_->mu);
  // Before Start or after the loop ends the change is dropped; holding mu keeps loop_ctx from
  // being cleared during the invoke.
  if (impl_->loop == nullptr) return;
  // Runs on the tray's thread; a loop that ends first drops it with its context.
  g_main_context_invoke_full(
      impl_->loop_ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* change = static_cast<Change*>(data);
        change->impl->ApplyStatus(std::move(change->tooltip), change->attention);
        return G_SOURCE_REMOVE;
      },
      new Change{impl_.get(), std::move(tooltip), !menuLine.empty()},
      [](gpointer data) { delete static_cast<Change*>(data); });
}

void Tray::RequestQuit() {
  std::lock_guard lock(impl_->mu);
  if (impl_->loop == nullptr) return;
  // An idle source survives until the loop runs, so a Stop that races Start is not lost.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(impl_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, impl_->loop_ctx);
  // The attached context keeps the source alive.
  g_source_unref(source);
}

// True once Run has finished, or when no thread was ever started; false when the timeout passes
// first.
bool Tray::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done || !thread_.joinable(); });
}

}  // namespace zantrivola::tray
