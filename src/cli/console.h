// What the command line needs of its console: byte-exact standard streams and the requests
// to stop that reach a foreground program (SIGINT/SIGTERM on Linux; Ctrl+C, Ctrl+Break and
// closing the console on Windows).
#pragma once

#include <chrono>

namespace zantrivola::cli {

// Sets the standard streams up for UTF-8 JSON (on Windows: binary mode, so no "\r" is added,
// and a UTF-8 console). Called once at start.
void PrepareConsole();

// Stop requests, held for Wait instead of ending the process. Made before any other thread
// starts, so every thread inherits the arrangement; at most one per process.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();  // NOLINT(performance-trivially-destructible): not so on Windows
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Waits up to `timeout` for a stop request; returns its signal number (SIGINT, SIGTERM),
  // or 0 when the time ran out or Wake was called.
  int Wait(std::chrono::milliseconds timeout);

  // Makes a Wait in another thread return 0 now (or the next Wait, when none waits yet).
  void Wake();
};

}  // namespace zantrivola::cli
