// The two connectivity tests, over libcurl.
#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <chrono>
#include <memory>

#include "redact/redact.h"
#include "runner/runner.h"
#include "runner/probe.h"

namespace zantrivola::runner {
namespace {
using Clock = ProbeClock;

constexpr long kTestTimeoutMs = 8000;
constexpr long kMaxRedirects = 10;

// What one probe saw.
struct ProbeOutcome {
  long status = 0;  // final answer's status; 0 when none arrived
  std::int64_t durationMs = 0;
  std::optional<base::Error> error;  // set when no answer arrived
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ProbeState*>(user);
  size_t len = size * n;
  // A blank line ends a header block; the last one belongs to the final answer.
  if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) {
    st->headersAt = Clock::now();
  }
  return len;
}

// The body is read only as far as asked; then the transfer stops.
size_t onBody(char*, size_t size, size_t n, void* user) {
  auto* st = static_cast<ProbeState*>(user);
  st->bodyBytes += size * n;
  return st->bodyBytes > st->keepBody ? 0 : size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<ProbeState*>(user);
  return st->ctx->Done() ? 1 : 0;
}

#ifndef _WIN32
// Adds the deployment's extra trust anchors to the system's, keeping certificate checks on.
CURLcode addTrustAnchors(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}
#endif

}  // namespace

void setProbeCallbacks(CURL* c, ProbeState& st) {
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
}

void setTrustOptions(CURL* c, const std::string& caFile) {
  if (!caFile.empty()) {
#ifdef _WIN32
    // Schannel checks against the given anchors alone when a file is given, against the
    // system store otherwise.
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
#else
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
#endif
  }
#ifdef _WIN32
  // As browsers do: an unreachable revocation server does not fail the check; a revoked
  // certificate still does.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
}

std::int64_t wholeMs(ProbeClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

namespace {

ProbeOutcome probe(const base::Context& ctx, const std::string& url, const std::string& socksProxy,
                   const std::string& caFile, base::Status& setupError, const char* buildPrefix) {
  ProbeOutcome out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    setupError = base::Wrap(buildPrefix, base::Error("curl_easy_init failed"));
    return out;
  }
  CURL* c = curl.get();
  ProbeState st;
  st.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string& ca = caFile;
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!ok) {
    setupError = base::Wrap(buildPrefix, base::Error("invalid address"));
    return out;
  }
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTestTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  setProbeCallbacks(c, st);
  setTrustOptions(c, ca);
  if (!socksProxy.empty()) {
    if (curl_easy_setopt(c, CURLOPT_PROXY, socksProxy.c_str()) != CURLE_OK) {
      setupError = base::Wrap("创建 SOCKS5 测试代理失败", base::Error("socks5 unsupported"));
      return out;
    }
    // NO_PROXY must never route the test around the core.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  if (auto err = ctx.Err()) {
    setupError = base::Wrap(buildPrefix, *err);
    return out;
  }

  st.begin = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  auto end = Clock::now();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  bool answered =
      status > 0 && st.headersAt.has_value() && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR);
  if (answered) {
    out.status = status;
    out.durationMs = wholeMs(*st.headersAt - st.begin);
    return out;
  }
  out.durationMs = wholeMs(end - st.begin);
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  std::string text = "Get \"" + url + "\": ";
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    base::Error cause = ctx.Err().value_or(base::Error::Canceled());
    out.error = base::Wrap("Get \"" + url + "\"", cause);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.error = base::Wrap("Get \"" + url + "\"", base::Error(detail + " (Client.Timeout exceeded)",
                                                              base::ErrorKind::kTimeout));
  } else {
    out.error = base::Error(text + detail);
  }
  return out;
}

}  // namespace

bool isTimeoutError(const base::Error& err) {
  return err.Is(base::ErrorKind::kDeadlineExceeded) || err.Is(base::ErrorKind::kTimeout);
}

std::string tunConnectivityFailureMessage(const base::Error& err) {
  if (isTimeoutError(err)) return "TUN 已启动但连通性测试超时，请尝试停止 TUN 后重新连接。";
  return "TUN 连通性测试失败: " + redact::sanitizeRuntimeText(err.text());
}

Reported<LocalProxyTestResult> Runner::Test(const base::Context& ctx) {
  LocalProxyTestResult r;
  if (!Status().Running) {
    r.Message = "本地代理尚未启动";
    return {r, base::Ok()};
  }
  // A core still opening its inbounds refuses the connection: that is no verdict on the node.
  if (auto started = waitStarted(ctx); !started.ok()) {
    r.Message = "本地代理测试失败: " + redact::sanitizeRuntimeText(started.error().text());
    return {r, base::Ok()};
  }
  base::Status setup;
  auto out =
      probe(ctx, options_.connectivityCheckURL, std::string("socks5h://") + singbox::kSocksAddress,
            options_.extraCAFile, setup, "创建代理测试请求失败");
  if (!setup.ok()) return {LocalProxyTestResult{}, setup};
  r.DurationMS = out.durationMs;
  if (out.error) {
    r.Message = "本地代理测试失败: " + redact::sanitizeRuntimeText(out.error->text());
    return {r, base::Ok()};
  }
  r.StatusCode = static_cast<int>(out.status);
  r.Success = out.status >= 200 && out.status <= 399;
  r.Message = r.Success ? "本地代理测试成功" : "本地代理测试失败";
  return {r, base::Ok()};
}

Reported<LocalProxyTestResult> Runner::TestTun(const base::Context& ctx) {
  LocalProxyTestResult r;
  if (!TunStatus().Running) {
    r.Message = "TUN 尚未启动";
    return {r, base::Ok()};
  }
  // Until the core has set up its routing, the request would reach the site directly and
  // pass for a working tunnel.
  if (auto started = waitStarted(ctx); !started.ok()) {
    r.Message = tunConnectivityFailureMessage(started.error());
    return {r, base::Ok()};
  }
  base::Status setup;
  auto out = probe(ctx, options_.connectivityCheckURL, "", options_.extraCAFile, setup,
                   "创建 TUN 连通性测试请求失败");
  if (!setup.ok()) return {LocalProxyTestResult{}, setup};
  r.DurationMS = out.durationMs;
  if (out.error) {
    r.Message = tunConnectivityFailureMessage(*out.error);
    return {r, base::Ok()};
  }
  r.StatusCode = static_cast<int>(out.status);
  r.Success = out.status >= 200 && out.status <= 399;
  r.Message = r.Success ? "TUN 连通性测试成功" : "TUN 连通性测试失败";
  return {r, base::Ok()};
}

}  // namespace zantrivola::runner
