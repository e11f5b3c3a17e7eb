#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "cli/console.h"

namespace zantrivola::cli {
namespace {

// SIGINT and SIGTERM, and SIGUSR2 with which Wake ends a Wait. Blocked in every thread so
// that only sigtimedwait sees them.
sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void PrepareConsole() {}

StopRequests::StopRequests() {
  sigset_t set = HeldSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopRequests::~StopRequests() = default;

int StopRequests::Wait(std::chrono::milliseconds timeout) {
  sigset_t set = HeldSignals();
  const auto ms = timeout.count();
  timespec tick{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGUSR2) return 0;
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

// A process-directed SIGUSR2 stays pending while blocked everywhere, so a Wake that comes
// before the Wait is not lost.
void StopRequests::Wake() { kill(getpid(), SIGUSR2); }

}  // namespace zantrivola::cli
