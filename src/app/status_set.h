// The four runtime records the page polls, answered in one call, and the revision that lets a
// caller holding the latest answer hear "unchanged" instead of the records again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runner/status.h"

namespace zantrivola::app {

// The local proxy, the TUN connection, the TUN environment and the one-click connection, as
// the four status operations answer them, under one revision.
struct StatusSet {
  // The caller already holds this revision: the records are left out.
  bool Unchanged = false;
  std::string Revision;
  runner::LocalProxyStatus LocalProxy;
  runner::TunProxyStatus TunProxy;
  runner::TunEnvironmentStatus TunEnvironment;
  runner::ConnectionStatus Connection;

  // {"unchanged", "revision"}, then, unless unchanged, {"localProxy", "tunProxy",
  // "tunEnvironment", "connection"}.
  base::OrderedJSON ToJSON() const;
  // The four records alone, as compact JSON: what a revision stands for.
  std::string RecordsText() const;
};

// Numbers the distinct texts it is shown in a row: the revision stays while the text stays and
// moves on when it changes, so a revision always stands for exactly one text. Safe to call
// from many threads at once.
class StatusRevisions {
 public:
  // The revision of `text`, as decimal digits; the first text seen is revision "1".
  std::string Of(std::string text);

 private:
  std::mutex mu_;
  std::string last_;
  std::uint64_t revision_ = 0;
};

}  // namespace zantrivola::app
