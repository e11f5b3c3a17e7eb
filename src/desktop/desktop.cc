#include "desktop/desktop.h"

#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "appmeta/meta.h"
#include "appmeta/platform_texts.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "desktop/bridge.h"
#include "desktop/library_pages.h"
#include "desktop/notifications.h"
#include "desktop/page_assets.h"
#include "desktop/single_instance.h"

namespace zantrivola::desktop {
namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 760;
constexpr char kTitle[] = "zantrivola VPN";
constexpr char kScheme[] = "app";
constexpr char kStartURL[] = "app://localhost/index.html";
// A view built again after a release: the page reopens where the user left it.
constexpr char kRestoreURL[] = "app://localhost/index.html?restore=1";
// The window's clear colour: red 7, green 14, blue 28, alpha 1 of 255.
constexpr GdkRGBA kBackground = {7 / 255.0, 14 / 255.0, 28 / 255.0, 1 / 255.0};

// Runs `fn` on the GTK thread (at once when called there).
void OnGtk(std::function<void()> fn) {
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the GTK thread and the worker threads share. GTK objects are touched on the GTK
// thread only; `closed` and the in-flight count are for everyone.
struct State {
  app::HostedApp* app = nullptr;
  bool automation = false;

  // GTK thread only.
  GtkWidget* window = nullptr;
  std::unique_ptr<Notifier> notifier;
  // The page and its engine exist only while needed: released after the window has been
  // hidden for `release_grace`, built again when it is shown.
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  std::string script;  // the bridge, injected into every view
  std::chrono::milliseconds release_grace{10000};
  guint release_timer = 0;
  bool measure = false;
  std::shared_ptr<State>* data = nullptr;  // hand-back pointer for C callbacks
  bool alive = true;
  bool closing = false;  // a before-close question is out
  // Messages from the page still to be answered, by number; the replies are WebKit's objects,
  // so they are answered and released on this thread only.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::map<uint64_t, PendingReply> replies;
  uint64_t last_reply = 0;
  bool report_first_call = false;  // scripts/measure times the start-up by this log line
  bool have_press = false;
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;

  std::atomic<bool> closed{false};  // the main loop has ended: post nothing more
};

// Runs `fn` on the program's worker pool, which the host waits for at its end.
void Spawn(std::function<void()> fn) { base::WorkerPool::Shared().Post(std::move(fn)); }

void PostToGtk(const std::shared_ptr<State>& s, std::function<void()> fn) {
  if (s->closed) return;
  OnGtk([s, fn = std::move(fn)] {
    if (s->alive) fn();
  });
}

void HideWindow(State& s);
void ShowWindow(State& s);

// Asks the before-close hook off the GTK thread; true hides the window, false ends the loop.
void RequestClose(const std::shared_ptr<State>& s) {
  if (!s->alive || s->closing) return;
  s->closing = true;
  Spawn([s] {
    const bool keep = s->app->OnBeforeClose();
    PostToGtk(s, [s, keep] {
      s->closing = false;
      if (keep) {
        HideWindow(*s);
      } else {
        gtk_main_quit();
      }
    });
  });
}

// The window operations the application drives, carried to the GTK thread.
class Host final : public app::WindowHost {
 public:
  explicit Host(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Hide() override {
    PostToGtk(s_, [s = s_] { HideWindow(*s); });
  }
  void Show() override {
    PostToGtk(s_, [s = s_] { ShowWindow(*s); });
  }
  void Unminimise() override {
    PostToGtk(s_, [s = s_] { gtk_window_deiconify(GTK_WINDOW(s->window)); });
  }
  void SetAlwaysOnTop(bool on) override {
    PostToGtk(s_, [s = s_, on] { gtk_window_set_keep_above(GTK_WINDOW(s->window), on); });
  }
  void Quit() override {
    PostToGtk(s_, [s = s_] { RequestClose(s); });
  }
  void Notify(const std::string& sentence) override {
    PostToGtk(s_, [s = s_, sentence] {
      if (s->notifier) s->notifier->Notify(sentence);
    });
  }
  // Runs in the page shown now; with the view released there is no page, and the one built
  // next asks for the status itself.
  void PushStatus(const std::string& statusJson) override {
    std::string script = StatusPushScript(statusJson);
    if (script.empty()) return;
    PostToGtk(s_, [s = s_, script = std::move(script)] {
      if (s->view == nullptr) return;
      webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

 private:
  std::shared_ptr<State> s_;
};

void OpenInBrowser(const std::string& url) {
  if (!IsBrowsableURL(url)) return;
  // The browser is the user's program: it gets the environment without this host's settings.
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const std::string& name : base::HostVariables()) {
    g_app_launch_context_unsetenv(launch, name.c_str());
  }
  g_app_info_launch_default_for_uri_async(
      url.c_str(), launch, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          base::Log(std::string("zantrivola open browser failed: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
  g_object_unref(launch);
}

void RunRuntime(State& s, const RuntimeCall& call) {
  if (call.name == "WindowMinimise") {
    gtk_window_iconify(GTK_WINDOW(s.window));
  } else if (call.name == "BrowserOpenURL" && call.args.size() == 1) {
    OpenInBrowser(call.args[0]);
  } else if (call.name == "WindowStartDrag" && s.have_press) {
    gtk_window_begin_move_drag(GTK_WINDOW(s.window), static_cast<gint>(s.press_button), s.press_x,
                               s.press_y, s.press_time);
  }
}

void ReleaseReply(const State::PendingReply& pending) {
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// Answers message `number` on the GTK thread, where the page's script context lives. WebKit
// drops a reply whose page has gone.
void Reply(const std::shared_ptr<State>& s, uint64_t number,
           const base::Result<std::string>& result) {
  PostToGtk(s, [s, number, text = ReplyText(result)] {
    auto it = s->replies.find(number);
    if (it == s->replies.end()) return;
    JSCValue* value = jsc_value_new_string(it->second.context, text.c_str());
    webkit_script_message_reply_return_value(it->second.reply, value);
    g_object_unref(value);
    ReleaseReply(it->second);
    s->replies.erase(it);
  });
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto& s = *static_cast<std::shared_ptr<State>*>(data);
  if (!s->alive) return FALSE;
  const uint64_t number = ++s->last_reply;
  s->replies[number] = {webkit_script_message_reply_ref(reply),
                        static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
  char* json = jsc_value_to_json(value, 0);
  auto message = ParseBridgeMessage(json != nullptr ? json : "");
  g_free(json);
  if (!message.ok()) {
    Reply(s, number, message.error());
    return TRUE;
  }
  if (auto* runtime = std::get_if<RuntimeCall>(&*message)) {
    RunRuntime(*s, *runtime);
    Reply(s, number, std::string("null"));
    return TRUE;
  }
  auto call = std::get<BridgeCall>(std::move(*message));
  if (s->report_first_call) {
    s->report_first_call = false;
    base::Log("zantrivola first bridge call: " + call.op);
  }
  Spawn(
      [s, number, call = std::move(call)] { Reply(s, number, s->app->Call(call.op, call.args)); });
  return TRUE;
}

void OnAppScheme(WebKitURISchemeRequest* request, gpointer) {
  auto asset = FindPageAsset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(asset->bytes());
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data().size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime().c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page stays on its own files: other navigations are refused, and an http(s) link the
// user follows opens in the system browser instead.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri != nullptr ? uri : "";
  if (u.starts_with("app://") || u == "about:blank") return FALSE;
  if (webkit_navigation_action_is_user_gesture(action)) OpenInBrowser(std::string(u));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open and target=_blank: the address goes to the system browser, no new view.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr) OpenInBrowser(uri);
  return nullptr;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<State>*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    s->have_press = true;
    s->press_button = event->button;
    s->press_x = static_cast<gint>(event->x_root);
    s->press_y = static_cast<gint>(event->y_root);
    s->press_time = event->time;
  }
  return FALSE;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  RequestClose(*static_cast<std::shared_ptr<State>*>(data));
  return TRUE;
}

gboolean OnDrawBackground(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, kBackground.red, kBackground.green, kBackground.blue,
                        kBackground.alpha);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  return (*static_cast<std::shared_ptr<State>*>(data))->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, appmeta::kAppName);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateView), data);
}

// A driver ending its session closes the view; in automation that ends the program.
void OnViewClose(WebKitWebView*, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<State>*>(data);
  if (s->automation && s->alive) gtk_main_quit();
}

gboolean OnTerminate(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// Makes a web context and view for the page at `uri` and puts it into the window. The context
// is per view, so releasing the view lets both the web and the network process end.
void BuildView(State& s, const char* uri) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, OnAppScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), s.data);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(s.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(OnScriptMessage), s.data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      content, "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kBackground);
  // A non-resizable GTK 3 window takes its content's size: pin the view to the window's.
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), s.data);
  g_signal_connect(view, "close", G_CALLBACK(OnViewClose), s.data);

  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  s.context = context;
  s.view = view;
  s.report_first_call = s.measure;
  webkit_web_view_load_uri(view, uri);
}

// Hidden is the long state: hands the freed heap back to the system and lets go of the code
// and tables read so far (the engine's, once its processes have ended, count against this
// process alone).
void TrimWhileHidden(State& s, const std::string& what) {
  malloc_trim(0);
  const size_t let_go = ReleaseLibraryPages();
  if (s.measure) {
    base::Log("zantrivola " + what + " (library ranges let go: " + std::to_string(let_go >> 20) +
              " MB)");
  }
}

// Drops the view and its context; the engine's processes end with them. Replies still owed to
// the old page are released unanswered (its script context is gone).
void ReleaseView(State& s) {
  if (s.view == nullptr || s.automation) return;
  for (const auto& [number, pending] : s.replies) ReleaseReply(pending);
  s.replies.clear();
  gtk_widget_destroy(GTK_WIDGET(s.view));
  s.view = nullptr;
  g_object_unref(s.context);
  s.context = nullptr;
  TrimWhileHidden(s, "web view released");
}

void CancelRelease(State& s) {
  if (s.release_timer == 0) return;
  g_source_remove(s.release_timer);
  s.release_timer = 0;
}

void HideWindow(State& s) {
  gtk_widget_hide(s.window);
  // WebDriver owns the view it drives: automation keeps it.
  if (s.automation || s.view == nullptr) return;
  CancelRelease(s);
  s.release_timer = g_timeout_add(
      static_cast<guint>(s.release_grace.count()),
      [](gpointer data) -> gboolean {
        auto& st = **static_cast<std::shared_ptr<State>*>(data);
        st.release_timer = 0;
        if (!gtk_widget_get_visible(st.window)) ReleaseView(st);
        return G_SOURCE_REMOVE;
      },
      s.data);
}

void ShowWindow(State& s) {
  CancelRelease(s);
  // The window paints its background colour at once; the page comes back on the page and
  // node it showed, which it keeps in its own storage.
  if (s.view == nullptr) BuildView(s, kRestoreURL);
  gtk_widget_show(s.window);
  gtk_window_present(GTK_WINDOW(s.window));
}

}  // namespace

base::Status RunDesktop(app::HostedApp& app, const DesktopOptions& options) {
  auto state = std::make_shared<State>();
  state->app = &app;
  state->automation = options.automation;
  state->measure = std::getenv("ZANTRIVOLA_MEASURE_STARTUP") != nullptr;

  std::unique_ptr<SingleInstance> instance;
  if (!options.automation) {
    LaunchRequest request{options.args, std::filesystem::current_path().string()};
    auto acquired =
        SingleInstance::Acquire(options.instance_id, request, [state](const LaunchRequest&) {
          if (!state->closed) Spawn([state] { state->app->OnSecondLaunch(); });
        });
    if (!acquired.ok()) return acquired.error();
    if (*acquired == nullptr) return base::Ok();
    instance = std::move(*acquired);
  }

  g_set_prgname(appmeta::kAppName);
  if (!gtk_init_check(nullptr, nullptr)) return base::Error("open display failed");
  // Hand-back data for C callbacks; lives until the end of this function.
  auto* data = new std::shared_ptr<State>(state);
  const auto free_data = std::unique_ptr<std::shared_ptr<State>>(data);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = kWidth;
  geometry.min_height = geometry.max_height = kHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(OnDrawBackground), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), data);
  state->window = window;
  state->data = data;
  state->script = BridgeScript(app.Operations(), options.deployment, appmeta::PageTextsJSON());
  if (const char* grace = std::getenv("ZANTRIVOLA_VIEW_RELEASE_MS")) {
    state->release_grace = std::chrono::milliseconds(base::ParseInt64(grace).value_or(0));
  }
  // Activating a notification shows and raises the window, as a second launch does.
  state->notifier =
      std::make_unique<Notifier>([state] { Spawn([state] { state->app->OnSecondLaunch(); }); });

  const guint sigterm = g_unix_signal_add(SIGTERM, OnTerminate, nullptr);
  const guint sigint = g_unix_signal_add(SIGINT, OnTerminate, nullptr);

  // WebKit's class set-up registers GIO types while it holds GLib's class lock, and the tray's
  // thread registers GIO types of its own; met halfway, each waits for the other for ever. Run
  // that set-up here, before the start-up work starts any thread.
  for (GType type : {WEBKIT_TYPE_WEB_CONTEXT, WEBKIT_TYPE_WEB_VIEW}) {
    g_type_class_unref(g_type_class_ref(type));
  }
  Host host(state);
  Spawn([state, &host] { state->app->OnStartup(&host); });
  // Started at login: the tray only; no page until the user asks for the window.
  if (!options.start_hidden) {
    BuildView(*state, kStartURL);
    gtk_widget_show_all(window);
  } else {
    // Still hidden after the grace: what start-up read goes as after a release.
    state->release_timer = g_timeout_add(
        static_cast<guint>(state->release_grace.count()),
        [](gpointer data) -> gboolean {
          auto& st = **static_cast<std::shared_ptr<State>*>(data);
          st.release_timer = 0;
          if (!gtk_widget_get_visible(st.window) && st.view == nullptr) {
            TrimWhileHidden(st, "started hidden");
          }
          return G_SOURCE_REMOVE;
        },
        data);
  }

  gtk_main();

  state->closed = true;
  g_source_remove(sigterm);
  g_source_remove(sigint);
  if (instance) instance->StopListening();
  app.OnShutdown();
  // Operations still running use `app` and `host`, and so do the app's own tasks (tray clicks,
  // the raise timer, a stopped core's helpers): all of them end here.
  base::WorkerPool::Shared().Drain();
  state->alive = false;
  state->notifier.reset();
  for (const auto& [number, pending] : state->replies) ReleaseReply(pending);
  state->replies.clear();
  if (state->release_timer != 0) g_source_remove(state->release_timer);
  gtk_widget_destroy(window);
  state->view = nullptr;
  if (state->context != nullptr) g_object_unref(state->context);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return base::Ok();
}

}  // namespace zantrivola::desktop
