// libcurl behind HttpRequest / HttpResponse. Transfers run on a multi handle polled in short
// slices so that a cancelled context ends a transfer within ~50 ms, whatever the server does.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "api/http.h"
#include "base/log.h"

namespace zantrivola::api {
namespace {

using Clock = base::Context::Clock;

// Each deleter hands a libcurl handle back to its own cleanup call, so the unique_ptr aliases
// below free easy handles, multi handles and header lists on every return path of Perform.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init runs once per process, however many threads reach here first; every entry point
// (cache, ParseURL, CombinedTrustBundle, Perform) calls this before touching libcurl.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One share handle, its data guarded by one mutex per kind (libcurl calls lock and unlock).
struct ConnectionCache::Impl {
  // Stays null when curl_share_init fails; every user checks for null and then simply runs without
  // a shared cache.
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed by that value, so lookups in the name cache never
  // wait on the connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // Called by libcurl around each access to shared data; the access mode is ignored, so readers
  // are serialised like writers.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) return;
  // The user data must be the Impl itself, which the lock callbacks cast back; the Impl lives in
  // its own heap allocation, so the pointer stays valid for the share's lifetime.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  for (curl_lock_data d :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    // Only connections, TLS sessions and name lookups are shared; cookies and other kinds stay per
    // transfer.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, d);
  }
}

ConnectionCache::~ConnectionCache() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

namespace {

// What the callbacks see of a running transfer.
struct Transfer {
  // Points at the caller's objects, which live on Perform's stack for the whole transfer.
  const base::Context* ctx = nullptr;
  size_t max_body = 0;
  HttpResponse* response = nullptr;
};

// Keeps at most max_body bytes. Example: max_body 10, body already 8, a 5-byte chunk gives room 2,
// so 2 bytes are appended, truncated is set and the transfer stops. A chunk that exactly fills the
// room is kept whole and not flagged.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  // The min guards the subtraction, so room is 0 rather than wrapping when the body already holds
  // max_body bytes.
  size_t room = t->max_body - std::min(t->max_body, t->response->body.size());
  if (len > room) {
    t->response->body.append(data, room);
    t->response->truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stop reading: the rest stays on the wire
  }
  t->response->body.append(data, len);
  return len;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which Perform turns back
// into the context's own error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

HttpOutcome Fail(std::string message, base::ErrorKind kind) {
  HttpOutcome out;
  out.failure = {std::move(message), kind};
  return out;
}

// Reports the context's own error and kind; a context that has no error is reported as a
// cancellation.
HttpOutcome FromContext(const base::Context& ctx) {
  base::Error e = ctx.Err().value_or(base::Error::Canceled());
  return Fail(e.text(), e.kind());
}

}  // namespace

base::Result<URLParts> ParseURL(const std::string& url) {
  GlobalInit();
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so callers can reject a scheme themselves with
  // a precise message.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error("cannot allocate URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  URLParts parts;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = part;
    curl_free(part);
  }
  // The scheme is lower-cased here so callers can compare it against "http" and "https" directly.
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  part = nullptr;
  // CURLU_URLDECODE returns the path with percent escapes decoded; query and fragment are separate
  // parts and never appear.
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, CURLU_URLDECODE) == CURLUE_OK) {
    parts.path = part;
    curl_free(part);
  }
  return parts;
}

std::string CombinedTrustBundle(const std::string& extra_pem) {
#ifdef _WIN32
  // Schannel has no bundle file to add to: given anchors are checked alone, and without
  // them the system store is used.
  return extra_pem;
#endif
  GlobalInit();
  std::string bundle;
  EasyPtr probe(curl_easy_init());
  char* path = nullptr;
  // The easy handle is used only to ask libcurl for its default CA file path.
  if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    bundle = ss.str();
  }
  if (bundle.empty())
    base::Log("zantrivola: system CA bundle not found; trusting only the added anchors");
  // Makes sure the first added PEM block starts on its own line.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  return bundle + extra_pem;
}

HttpOutcome Perform(const base::Context& ctx, const HttpSettings& settings,
                    const HttpRequest& req) {
  GlobalInit();
  // A context that has already ended fails before any handle is created.
  if (ctx.Done()) return FromContext(ctx);

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return Fail("cannot create HTTP transfer", base::ErrorKind::kGeneric);
  CURL* h = easy.get();

  HttpOutcome out;
  Transfer transfer{&ctx, req.max_body_bytes, &out.response};
  // libcurl writes its detailed failure text here; the fallback below is the generic text for the
  // result code.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The context's deadline, when nearer, becomes the transfer's time-out.
  auto timeout = settings.timeout;
  bool deadline_binds = false;
  if (auto left = ctx.Remaining()) {
    auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (left_ms < timeout) {
      // Example: timeout 15000 ms and 3.2 s left gives 3200 ms, and the deadline now binds; 0.4 ms
      // left rounds down to 0, which libcurl reads as no limit, so the floor is 1 ms.
      timeout = std::max(left_ms, std::chrono::milliseconds(1));
      deadline_binds = true;
    }
  }

  SlistPtr headers;
  for (const auto& [name, value] : req.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure the list built so far is still owned by `headers` and freed on return.
    if (next == nullptr) return Fail("cannot build request headers", base::ErrorKind::kGeneric);
    (void)headers.release();  // the old head is part of the list `next` heads
    headers.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    // An "Expect:" header with no value tells libcurl to send no Expect header at all.
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which threads that run transfers in
  // parallel require.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Both the first request and every redirect are limited to http and https, so a redirect cannot
  // switch to another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings.max_redirects));
  // Covers the whole transfer, redirects included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // As browsers do: an unreachable revocation server does not fail the check; a revoked
  // certificate still does.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // When given, this bundle replaces libcurl's default CA file rather than adding to it, which is
  // why CombinedTrustBundle prepends the system anchors.
  if (!settings.ca_bundle_pem.empty()) {
    curl_blob blob{const_cast<char*>(settings.ca_bundle_pem.data()), settings.ca_bundle_pem.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (settings.connections && settings.connections->impl().share != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, settings.connections->impl().share);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; turning them on lets OnProgress check the context even
  // while no data arrives.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.has_body) {
    // The size is set first, so the body is sent by length and may contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Fail("cannot start HTTP transfer", base::ErrorKind::kGeneric);
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each pass drives the transfer, collects a finished result, checks the context, and then waits
  // at most 50 ms for socket activity, which bounds how late a cancellation is noticed.
  while (!finished) {
    int running = 0;
    // A failure of the multi handle itself is reported as a generic transport failure.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  // The easy handle leaves the multi handle before either is cleaned up, since both are freed on
  // return.
  curl_multi_remove_handle(multi.get(), h);

  // A write error caused by our own size limit is a successful answer with a cut body.
  if (result == CURLE_WRITE_ERROR && out.response.truncated) result = CURLE_OK;
  if (result == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.response.status);
    // Zero when the transfer ran on a connection taken from the shared cache.
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &out.response.new_connections);
    out.answered = true;
    return out;
  }
  // An abort while the context is still live falls through to the generic failure below.
  if (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return FromContext(ctx);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // A time-out is reported as the context's deadline when that deadline set the limit or the
    // context has ended, and otherwise as the transport's own time-out.
    if (deadline_binds || ctx.Done())
      return Fail(base::Error::DeadlineExceeded().text(), base::ErrorKind::kDeadlineExceeded);
    return Fail(
        std::string("request timed out: ") + (errbuf[0] ? errbuf : curl_easy_strerror(result)),
        base::ErrorKind::kTimeout);
  }
  return Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)),
              base::ErrorKind::kGeneric);
}

}  // namespace zantrivola::api
