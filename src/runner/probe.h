// What the runner's timed test requests share, over libcurl: the transfer's record, its
// callbacks and its trust. Only the runner's own sources include this.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"

namespace zantrivola::runner {

using ProbeClock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What one transfer saw; the callbacks set by setProbeCallbacks fill it.
struct ProbeState {
  const base::Context* ctx = nullptr;  // ends the transfer when it ends
  ProbeClock::time_point begin;
  std::optional<ProbeClock::time_point> headersAt;  // end of the latest header block
  size_t bodyBytes = 0;
  size_t keepBody = 0;  // body bytes read before the transfer stops (0: at the first byte)
};

// Times the answer's header, reads at most `keepBody` of the body and stops when the context
// ends; `st` must outlive the transfers.
void setProbeCallbacks(CURL* c, ProbeState& st);

// The deployment's extra anchors beside the system's (`caFile` must outlive the handle), and
// the platform's revocation rule.
void setTrustOptions(CURL* c, const std::string& caFile);

// Whole milliseconds, fractions cut off.
std::int64_t wholeMs(ProbeClock::duration d);

}  // namespace zantrivola::runner
