/*
 * Sends desktop notifications through the freedesktop Notifications service on the session bus and
 * runs a callback when the user clicks one of them. The first Notify fetches the bus and
 * subscribes OnSignal to the service's signals. Each Notify is an asynchronous call whose reply
 * adds the returned id to State::shown, and OnSignal only reacts to ids in that set. State is held
 * through a shared_ptr so that a pending reply can outlive the Notifier. The destructor marks the
 * state not alive and drops the subscription and the bus.
 */
#include "desktop/notifications.h"

#include <gio/gio.h>

#include <set>
#include <utility>

#include "base/log.h"

namespace zantrivola::desktop {
namespace {

// Used both as the bus name and as the interface name in the call and the subscription.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kTitle[] = "zantrivola VPN";
// The action a click on the notification's body invokes.
constexpr char kDefaultAction[] = "default";

}  // namespace

// The subscription holds only a raw pointer to this state, while each pending call holds its own
// shared_ptr copy.
struct Notifier::State {
  std::function<void()> onActivate;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  // Set even when fetching the bus fails, so a missing bus is not asked for again on every Notify.
  bool tried = false;     // the bus was asked for once
  bool reported = false;  // the one log line of a missing service is written
  bool alive = true;
  // The subscription receives the service's signals for every program's notifications; this set
  // keeps activation to ours.
  std::set<guint32> shown;  // ids of our notifications still open

  void Unavailable(const std::string& why) {
    if (reported) return;
    reported = true;
    base::Log("zantrivola notifications unavailable: " + why);
  }
};

namespace {

// Signals with any other name or parameter signature are ignored.
void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
              GVariant* params, gpointer data) {
  auto* state = static_cast<Notifier::State*>(data);
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    // Only the "default" action, a click on the body, runs onActivate, and only for an id still in
    // the set.
    if (state->shown.contains(id) && g_strcmp0(action, kDefaultAction) == 0 && state->onActivate) {
      state->onActivate();
    }
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    // Erasing an id that is not in the set has no effect.
    state->shown.erase(id);
  }
}

// The body as the service takes it: valid UTF-8 (an invalid string fails the whole call) and
// markup escaped, since servers read the body as markup and an error text may carry tags.
std::string BodyOf(const std::string& sentence) {
  // g_utf8_make_valid replaces invalid sequences. Both GLib strings are freed only after the
  // result has been copied into body.
  gchar* valid = g_utf8_make_valid(sentence.data(), static_cast<gssize>(sentence.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string body(escaped);
  g_free(escaped);
  g_free(valid);
  return body;
}

}  // namespace

Notifier::Notifier(std::function<void()> onActivate) : state_(std::make_shared<State>()) {
  state_->onActivate = std::move(onActivate);
}

// Unsubscribing stops OnSignal, which holds only a raw pointer, from running once the Notifier's
// own reference is gone. alive stops later replies from logging.
Notifier::~Notifier() {
  state_->alive = false;
  if (state_->bus != nullptr) {
    if (state_->subscription != 0)
      g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->bus);
  }
}

void Notifier::Notify(const std::string& sentence) {
  State& s = *state_;
  if (!s.tried) {
    s.tried = true;
    GError* error = nullptr;
    // A synchronous bus lookup, made on the first call only. A failure is logged once through
    // Unavailable.
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (s.bus == nullptr) {
      s.Unavailable(error != nullptr ? error->message : "no session bus");
      g_clear_error(&error);
    } else {
      // The subscription matches the service as sender and the notifications path, with any
      // interface and any signal name.
      s.subscription = g_dbus_connection_signal_subscribe(s.bus, nullptr, kService, nullptr, kPath,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          OnSignal, state_.get(), nullptr);
    }
  }
  if (s.bus == nullptr) return;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zantrivola"));
  const std::string body = BodyOf(sentence);
  // In the Notify signature order these are: app name, replaces id 0 (a new notification), icon
  // name, summary, body, actions as id/label pairs, hints, and expire timeout -1 (the server's
  // default).
  GVariant* params = g_variant_new("(susssasa{sv}i)", kTitle, 0u, "zantrivola", kTitle,
                                   body.c_str(), &actions, &hints, -1);
  // The reply may come after the notifier has gone: the callback holds the state.
  auto* keep = new std::shared_ptr<State>(state_);
  // Gives up after 5000 ms; the floating params variant is consumed by the call.
  g_dbus_connection_call(
      s.bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap shared_ptr so it is freed on every return path.
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        State& st = **held;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          // A failed call is logged only while the notifier still exists, and Unavailable writes
          // only the first such line.
          if (st.alive) st.Unavailable(error != nullptr ? error->message : "no reply");
          g_clear_error(&error);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // Recorded so that later ActionInvoked and NotificationClosed signals for this id are
        // recognised.
        st.shown.insert(id);
      },
      keep);
}

}  // namespace zantrivola::desktop
