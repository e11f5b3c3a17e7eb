// The tray against a StatusNotifierWatcher written here, on a private session bus.
#include "tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/headless.h"
#include "support/sandbox.h"

namespace zantrivola::tray {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Opens a connection of its own to the bus at `address`; on failure the test is marked failed and
// null is returned, which callers pass on unchecked.
GDBusConnection* Connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(conn, nullptr) << (error ? error->message : "");
  return conn;
}

// A minimal org.kde.StatusNotifierWatcher on its own connection, thread and context; records
// the services that register.
class TestWatcher {
 public:
  // Blocks until Run has exported the watcher object and asked for its bus name, so a tray started
  // after construction finds a watcher already present.
  explicit TestWatcher(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // loop_ is already set here because the constructor waited for ready_; quitting lets Run
  // unregister and close its connection, which drops the watcher's name from the bus.
  ~TestWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns false when fewer than `n` services have registered within 10 seconds.
  bool WaitForRegistrations(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return services_.size() >= n; });
  }
  // Returns a copy taken under the lock, because the handler appends from the watcher thread.
  std::vector<std::string> services() {
    std::lock_guard lock(mu_);
    return services_;
  }

 private:
  void Run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    // With its own context made thread default before the connection and object exist, incoming
    // method calls are dispatched by this thread's loop rather than the test thread's.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* conn = Connect(address);
    static const char kXml[] = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    </interface></node>)XML";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TestWatcher*>(data);
          const gchar* service = nullptr;
          // "&s" borrows the string from params, so it is copied into services_ before the call
          // ends.
          g_variant_get(params, "(&s)", &service);
          {
            std::lock_guard lock(self->mu_);
            self->services_.push_back(service);
          }
          // Notified after the lock is released, so a woken waiter does not block on mu_ again.
          self->cv_.notify_all();
          // A null value sends an empty reply, matching the method's lack of out arguments.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    const guint reg = g_dbus_connection_register_object(
        conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed name request is not reported; the tests that need a watcher then fail while waiting
    // for a registration.
    if (reply != nullptr) g_variant_unref(reply);
    {
      std::lock_guard lock(mu_);
      // Set only after the object and name request are in place, which is what the constructor
      // waits for.
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Teardown runs on this thread after the loop returns, in reverse order of setup, and the
    // context is popped before it is released.
    g_dbus_connection_unregister_object(conn, reg);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::string> services_;
};

// An ICO file made at test time (gdk-pixbuf writes ICO).
std::string TestIcon() {
  // A 32×32 RGB image with alpha, 8 bits per channel; gdk_pixbuf_fill takes the colour as
  // 0xRRGGBBAA.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pixbuf, 0x2060f0ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "ico", &error, nullptr);
  g_object_unref(pixbuf);
  EXPECT_TRUE(ok) << (error ? error->message : "");
  // The encoded bytes are copied out before the GLib buffer is freed.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Counts callback firings per name.
struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> counts;
  // The returned closure captures this, so a Fired must outlive every callback made from it.
  std::function<void()> Count(const std::string& name) {
    return [this, name] {
      {
        std::lock_guard lock(mu);
        // operator[] creates a zero entry on first use, so Get on a name that never fired returns
        // 0.
        ++counts[name];
      }
      cv.notify_all();
    };
  }
  bool WaitFor(const std::string& name, int n) {
    std::unique_lock lock(mu);
    // Returns false when the name has not reached `n` firings within 5 seconds.
    return cv.wait_for(lock, 5s, [&] { return counts[name] >= n; });
  }
  int Get(const std::string& name) {
    std::lock_guard lock(mu);
    return counts[name];
  }
};

class TrayTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Each test gets a private session bus; client_ is the test's own connection, used to call the
    // tray's item and the bus daemon.
    bus_ = std::make_unique<testing::SessionBus>();
    client_ = Connect(bus_->address());
  }
  void TearDown() override {
    if (client_ != nullptr) g_object_unref(client_);
  }

  // Returns the reply, which the caller must unref, or null after marking the test failed; the
  // calls time out after 5 seconds.
  GVariant* CallItem(const std::string& service, const char* path, const char* iface,
                     const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(client_, service.c_str(), path, iface, method, params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return reply;
  }

  // A failed call counts as "not on the bus".
  bool NameOnBus(const std::string& name) {
    GVariant* reply =
        CallItem("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    return has;
  }

  // The braces fill Callbacks in order, so each counter name is bound to the callback at the same
  // position.
  Callbacks AllCallbacks(Fired& fired) {
    return {fired.Count("toggle"), fired.Count("console"), fired.Count("disconnect"),
            fired.Count("quit")};
  }

  std::unique_ptr<testing::SessionBus> bus_;
  GDBusConnection* client_ = nullptr;
};

TEST_F(TrayTest, RegistersAndServesTheItemAndItsMenu) {
  TestWatcher watcher(bus_->address());
  Fired fired;
  auto tray = Tray::New(TestIcon(), "zantrivola VPN", AllCallbacks(fired));
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE((*tray)->Start().ok());
  ASSERT_TRUE(watcher.WaitForRegistrations(1));
  // The single registration carries the bus name the item was exported under.
  const std::string item = watcher.services()[0];
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-"));

  GVariant* props = CallItem(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                             "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(props, nullptr);
  // GetAll replies with a one-element tuple; child 0 is the property dictionary.
  GVariant* dict = g_variant_get_child_value(props, 0);
  const gchar* s = nullptr;
  ASSERT_TRUE(g_variant_lookup(dict, "Title", "&s", &s));
  EXPECT_STREQ(s, "zantrivola VPN");
  ASSERT_TRUE(g_variant_lookup(dict, "Menu", "&o", &s));
  EXPECT_STREQ(s, "/MenuBar");
  GVariant* pixmaps = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_GT(g_variant_n_children(pixmaps), 0u);
  gint32 w = 0, h = 0;
  GVariant* data = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &data);
  // Each pixel takes four bytes, so a 32×32 image gives 4096.
  EXPECT_EQ(g_variant_get_size(data), static_cast<gsize>(w) * h * 4);
  const auto* argb = static_cast<const guint8*>(g_variant_get_data(data));
  // gdk-pixbuf holds the fill colour as RGBA, so the first pixel must come out reordered to ARGB:
  // ff 20 60 f0.
  EXPECT_EQ(argb[0], 0xff);  // alpha first, then the fill colour's red, green, blue
  EXPECT_EQ(argb[1], 0x20);
  EXPECT_EQ(argb[2], 0x60);
  EXPECT_EQ(argb[3], 0xf0);
  g_variant_unref(data);
  g_variant_unref(pixmaps);
  g_variant_unref(dict);
  g_variant_unref(props);

  // The menu: the three items and the separator, in order.
  GVariant* layout = CallItem(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  // GetLayout asks from the root item 0, all levels (-1) and every property (empty list); child 1
  // of the reply is the root layout, and the root's child 2 is its array of children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits boxed in a variant and is unwrapped to its (id, properties, children) tuple.
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    std::string what;
    if (g_variant_lookup(child_props, "type", "&s", &text)) what = std::string("type=") + text;
    // A label overrides the type, so only entries without a label (the separator) show as
    // "type=separator".
    if (g_variant_lookup(child_props, "label", "&s", &text)) what = text;
    entries.emplace_back(id, what);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{{kMenuConsole, "控制台"},
                                                               {kMenuDisconnect, "关闭 VPN"},
                                                               {1004, "type=separator"},
                                                               {kMenuQuit, "退出"}}));
  g_variant_unref(layout);

  // A left click toggles; each menu pick fires its own callback once.
  g_variant_unref(CallItem(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 10, 10)));
  // Activate's coordinates do not matter; the click must only fire the toggle callback.
  EXPECT_TRUE(fired.WaitFor("toggle", 1));
  const std::pair<int, const char*> picks[] = {
      {kMenuConsole, "console"}, {kMenuDisconnect, "disconnect"}, {kMenuQuit, "quit"}};
  for (const auto& [id, name] : picks) {
    g_variant_unref(CallItem(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
    EXPECT_TRUE(fired.WaitFor(name, 1)) << name;
  }
  // A short pause lets any late duplicate firing arrive before each count is checked for exactly
  // one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.Get("toggle"), 1);
  EXPECT_EQ(fired.Get("console"), 1);
  EXPECT_EQ(fired.Get("disconnect"), 1);
  EXPECT_EQ(fired.Get("quit"), 1);

  // Stop removes the item from the bus and ends the thread; a second Stop does nothing.
  (*tray)->Stop();
  (*tray)->Stop();
  // WaitDone returning true means the tray's thread has finished.
  EXPECT_TRUE((*tray)->WaitDone(5s));
  // Polled because the bus daemon may take a moment to drop the item's name after Stop.
  EXPECT_TRUE(Eventually([&] { return !NameOnBus(item); }, 5s));
}

// The item must answer Activate calls while an earlier toggle callback is still blocked.
TEST_F(TrayTest, ABlockedCallbackDoesNotBlockTheTray) {
  TestWatcher watcher(bus_->address());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  Callbacks callbacks;
  // Blocks until the test sets release; the lambda refers to locals, so release must come before
  // they go out of scope.
  callbacks.OnToggle = [&] {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  auto tray = Tray::New(TestIcon(), "t", callbacks);
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE((*tray)->Start().ok());
  ASSERT_TRUE(watcher.WaitForRegistrations(1));
  const std::string item = watcher.services()[0];
  for (int i = 0; i < 2; ++i) {
    g_variant_unref(CallItem(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 0, 0)));
  }
  // Both clicks are running at once, each on a thread of its own.
  EXPECT_TRUE(Eventually([&] { return entered == 2; }, 5s));
  {
    // Releases both blocked callbacks before mu, cv and release are destroyed at the end of the
    // test.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST_F(TrayTest, AStatusChangesTheTooltipTitleAndStatusAndIsAnnounced) {
  TestWatcher watcher(bus_->address());
  auto tray = Tray::New(TestIcon(), "zantrivola VPN", {});
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE((*tray)->Start().ok());
  ASSERT_TRUE(watcher.WaitForRegistrations(1));
  const std::string item = watcher.services()[0];

  // The item's signals as the panel hears them, on this thread's default context.
  std::vector<std::string> heard;
  // The subscription is made on the test thread's default context, so signals reach `heard` only
  // while this thread iterates that context, as `hear` does.
  const guint subscription = g_dbus_connection_signal_subscribe(
      client_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
         GVariant* params, gpointer data) {
        std::string what = signal;
        const gchar* status = nullptr;
        // Only NewStatus carries a single string argument, so only it gets the new status appended
        // after a colon.
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
          g_variant_get(params, "(&s)", &status);
          what += std::string(":") + status;
        }
        static_cast<std::vector<std::string>*>(data)->push_back(what);
      },
      &heard, nullptr);
  // Title, the tooltip's title and Status, as a panel reads them.
  auto shown = [&] {
    GVariant* props = CallItem(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    GVariant* dict = g_variant_get_child_value(props, 0);
    const gchar* title = nullptr;
    const gchar* status = nullptr;
    const gchar* tip = nullptr;
    g_variant_lookup(dict, "Title", "&s", &title);
    g_variant_lookup(dict, "Status", "&s", &status);
    // ToolTip is (icon name, pixmaps, title, description); only the title is taken, and nullptr
    // skips the other fields.
    g_variant_lookup(dict, "ToolTip", "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip, nullptr);
    std::string out = std::string(title) + "|" + tip + "|" + status;
    g_variant_unref(dict);
    g_variant_unref(props);
    return out;
  };
  // The tooltip title starts as the title passed to New, and the status starts as Active.
  EXPECT_EQ(shown(), "zantrivola VPN|zantrivola VPN|Active");
  const auto hear = [&](size_t n) {
    return Eventually(
        [&] {
          // Dispatches every pending signal to the callback without blocking, then checks the
          // count.
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return heard.size() >= n;
        },
        5s);
  };

  (*tray)->SetStatus("zantrivola VPN - 正在重新连接", "连接中断，正在重新连接…（第 1 次）");
  // Title, tooltip and status each announce their change, in that order.
  ASSERT_TRUE(hear(3));
  EXPECT_EQ(heard,
            (std::vector<std::string>{"NewTitle", "NewToolTip", "NewStatus:NeedsAttention"}));
  EXPECT_EQ(shown(), "zantrivola VPN - 正在重新连接|zantrivola VPN - 正在重新连接|NeedsAttention");

  // The same status again is no news; the plain state is.
  (*tray)->SetStatus("zantrivola VPN - 正在重新连接", "连接中断，正在重新连接…（第 2 次）");
  (*tray)->SetStatus("zantrivola VPN", "");
  // Exactly six signals in total means the repeated title added none and the return to the plain
  // state added three.
  ASSERT_TRUE(hear(6));
  EXPECT_EQ(heard.size(), 6u);
  EXPECT_EQ(heard.back(), "NewStatus:Active");
  EXPECT_EQ(shown(), "zantrivola VPN|zantrivola VPN|Active");
  // Unsubscribed before Stop, so no signal arrives after `heard` is out of scope.
  g_dbus_connection_signal_unsubscribe(client_, subscription);
  (*tray)->Stop();
  EXPECT_TRUE((*tray)->WaitDone(5s));
  // A stopped tray takes no status.
  (*tray)->SetStatus("x", "y");
}

// The first watcher leaving and a second one appearing must lead the running tray to register
// again, under the same service name.
TEST_F(TrayTest, RegistersAgainWhenAWatcherAppearsAgain) {
  auto tray = Tray::New(TestIcon(), "t", {});
  ASSERT_TRUE(tray.ok());
  std::string item;
  {
    TestWatcher first(bus_->address());
    // Start needs a watcher already on the bus, so it is called inside this scope.
    ASSERT_TRUE((*tray)->Start().ok());
    ASSERT_TRUE(first.WaitForRegistrations(1));
    item = first.services()[0];
  }
  // The panel restarted: a new watcher knows nothing until the item registers again.
  TestWatcher second(bus_->address());
  ASSERT_TRUE(second.WaitForRegistrations(1));
  EXPECT_EQ(second.services()[0], item);
}

TEST_F(TrayTest, StartFailures) {
  {
    auto empty = Tray::New("", "t", {});
    ASSERT_FALSE(empty.ok());
    // An empty icon is refused by New itself, before anything touches the bus.
    EXPECT_EQ(empty.error().text(), "tray icon is empty");
  }
  {
    // No watcher on the bus: the start fails and leaves nothing behind.
    auto tray = Tray::New(TestIcon(), "t", {});
    ASSERT_TRUE(tray.ok());
    const base::Status st = (*tray)->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "add tray icon failed: no StatusNotifierWatcher on the session bus");
    // Even a failed Start must leave the tray's thread finished.
    EXPECT_TRUE((*tray)->WaitDone(5s));
    GVariant* names = CallItem("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr);
    ASSERT_NE(names, nullptr);
    gchar* printed = g_variant_print(names, FALSE);
    // Searching the printed list of bus names shows that no item name is left behind.
    EXPECT_EQ(std::string(printed).find("StatusNotifierItem"), std::string::npos) << printed;
    g_free(printed);
    g_variant_unref(names);
  }
  {
    TestWatcher watcher(bus_->address());
    // New accepts non-empty bytes; decoding them as an image happens only in Start.
    auto tray = Tray::New("not an image", "t", {});
    ASSERT_TRUE(tray.ok());
    const base::Status st = (*tray)->Start();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with("load tray icon failed: ")) << st.error().text();
    // The icon is loaded before any registration, so a bad icon leaves the watcher with none.
    EXPECT_TRUE(watcher.services().empty());
  }
}

TEST_F(TrayTest, TempIconIsWrittenOnceUnderItsDigest) {
  const std::string icon = "icon bytes";
  auto path = WriteTempIcon(icon);
  ASSERT_TRUE(path.ok());
  // SHA-1 of "icon bytes".
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA1, icon.c_str(), -1);
  // The file is named by the hex digest of the bytes, in the system temporary directory.
  EXPECT_EQ(std::filesystem::path(*path), std::filesystem::temp_directory_path() /
                                              ("zantrivola-tray-" + std::string(digest) + ".ico"));
  g_free(digest);
  EXPECT_EQ(testing::ReadFile(*path), icon);
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file under that name is used as it is.
  testing::WriteFile(*path, "changed");
  auto again = WriteTempIcon(icon);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(testing::ReadFile(*path), "changed");
}

}  // namespace
}  // namespace zantrivola::tray
