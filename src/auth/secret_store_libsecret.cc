// The Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC) through libsecret.
//
// libsecret's calls may block on a keyring prompt or on a bus that does not answer, so each
// runs on a helper thread with its own GCancellable; the caller waits at most the bound and
// then cancels. The helper owns shared state only, so it may finish after the caller left.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "auth/secret_store.h"
#include "base/worker_pool.h"

namespace zantrivola::auth {

namespace {

const SecretSchema* sessionSchema() {
  // One static schema serves all calls. Items are keyed by two string attributes, "application"
  // (the app name) and "store" (the caller's id), and the nullptr entry ends the attribute list.
  static const SecretSchema schema = {
      "org.zantrivola.Session",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// These deleters release GError and GObject references on every return path.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

// What one helper-thread call produced.
struct Outcome {
  // ok separates success from failure. secret stays empty both when a lookup found nothing and for
  // calls that return no secret.
  bool ok = false;
  std::optional<std::string> secret;
  std::string error;
};

// The waiting caller and the worker share a Call through a shared_ptr, so whichever finishes last
// frees it. done and outcome are read and written only under mu.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome outcome;
  // Each call has its own cancellable, so cancelling one timed-out call never affects another.
  CancellablePtr cancellable{g_cancellable_new()};
};

// The session bus closing must not end the program (GIO's default for the shared bus), and
// a bus that is gone is simply "no secret store".
void keepProcessOnBusClose(GCancellable* cancellable) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
  // Errors while getting the bus are discarded here; the call run afterwards produces the Outcome.
  if (raw) g_error_free(raw);
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string appName, std::chrono::milliseconds timeout)
      : appName_(std::move(appName)), timeout_(timeout) {}

  base::Status Store(const base::Context& ctx, const std::string& id,
                     const std::string& secret) override {
    std::string label = appName_ + " session";
    // The lambda captures copies of the strings, because it may still run after Store has returned
    // on a timeout.
    auto r = run(ctx, [app = appName_, id, secret, label](GCancellable* c) {
      Outcome o;
      GError* raw = nullptr;
      o.ok = secret_password_store_sync(sessionSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret.c_str(), c, &raw, "application", app.c_str(),
                                        "store", id.c_str(), nullptr);
      GErrorPtr err(raw);
      // A false result without a GError still gets a message, so the caller's error text is never
      // empty.
      if (!o.ok) o.error = err ? err->message : "the secret was not stored";
      return o;
    });
    if (!r.ok()) return r.error();
    return base::Ok();
  }

  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                  const std::string& id) override {
    auto r = run(ctx, [app = appName_, id](GCancellable* c) {
      Outcome o;
      GError* raw = nullptr;
      gchar* found = secret_password_lookup_sync(sessionSchema(), c, &raw, "application",
                                                 app.c_str(), "store", id.c_str(), nullptr);
      GErrorPtr err(raw);
      // An error fails the call. A null result without an error is a success with no secret, which
      // Lookup returns as nullopt.
      if (err) {
        o.error = err->message;
        return o;
      }
      o.ok = true;
      if (found) {
        o.secret = std::string(found);
        secret_password_free(found);
      }
      return o;
    });
    if (!r.ok()) return r.error();
    return r->secret;
  }

  base::Status Clear(const base::Context& ctx, const std::string& id) override {
    auto r = run(ctx, [app = appName_, id](GCancellable* c) {
      Outcome o;
      GError* raw = nullptr;
      secret_password_clear_sync(sessionSchema(), c, &raw, "application", app.c_str(), "store",
                                 id.c_str(), nullptr);
      GErrorPtr err(raw);
      // Success is judged only by whether a GError was set.
      o.ok = !err;
      if (err) o.error = err->message;
      return o;
    });
    if (!r.ok()) return r.error();
    return base::Ok();
  }

 private:
  base::Result<Outcome> run(const base::Context& ctx, std::function<Outcome(GCancellable*)> fn) {
    // A context that is already done ends the call before any work is posted.
    if (auto err = ctx.Err()) return *err;
    auto call = std::make_shared<Call>();
    // The job captures the shared Call, not the store, so it can run to completion after run has
    // given up and returned.
    const bool posted = base::WorkerPool::Shared().Post([call, fn = std::move(fn)] {
      keepProcessOnBusClose(call->cancellable.get());
      Outcome o = fn(call->cancellable.get());
      std::lock_guard<std::mutex> lock(call->mu);
      call->outcome = std::move(o);
      call->done = true;
      call->cv.notify_all();
    });
    // Post returning false means the pool refused the job, which is reported as a shutdown.
    if (!posted) return base::Error("secret service: the program is shutting down");

    // The wait ends at the earlier of the store's bound and the context's deadline. With a 2 s
    // bound and a deadline 500 ms away, it waits 500 ms.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    std::unique_lock<std::mutex> lock(call->mu);
    // Short slices so a cancelled context is noticed without a callback from it.
    while (!call->done) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || ctx.Done()) break;
      // wait_until releases mu while waiting so the worker can publish its result. Each wake
      // re-checks done, which also covers spurious wake-ups.
      call->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    if (!call->done) {
      // Cancelling asks the blocked call to stop. The worker still writes its outcome into the
      // abandoned Call later.
      g_cancellable_cancel(call->cancellable.get());
      // A context that ended reports its own error. Otherwise the store's bound ran out, which is
      // reported as kTimeout so that callers such as Service::save can tell it apart.
      if (auto err = ctx.Err()) return *err;
      return base::Error(
          "secret store did not answer within " + std::to_string(timeout_.count()) + " ms",
          base::ErrorKind::kTimeout);
    }
    if (!call->outcome.ok) return base::Error("secret store: " + call->outcome.error);
    return call->outcome;
  }

  const std::string appName_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretStore> NewSecretServiceStore(std::string appName,
                                                   std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(std::move(appName), timeout);
}

std::shared_ptr<SecretStore> NewPlatformSecretStore(const std::string& appName) {
  // Uses the default two-second bound.
  return NewSecretServiceStore(appName);
}

}  // namespace zantrivola::auth
