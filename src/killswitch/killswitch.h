// The kill switch as the application drives it: a block of every path out but the tunnel,
// which outlives every process of ours until it is lifted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "killswitch/plan.h"

namespace zantrivola::killswitch {

// The block of this machine. Arm replaces any earlier block; Disarm of no block succeeds.
class Blocker {
 public:
  virtual ~Blocker() = default;
  virtual base::Status Arm(const base::Context& ctx, const ArmRequest& request) = 0;
  virtual base::Status Disarm(const base::Context& ctx) = 0;
  // Whether a block of ours is in force (also one left by an earlier run of the program).
  virtual base::Result<bool> Armed(const base::Context& ctx) = 0;
};

// The mark the core's sockets must carry to pass the block: kCoreMark on Linux; 0 on Windows,
// where the block lets the core through by its application id instead.
uint32_t CoreMark();

// Whether the block must be armed again once the tunnel's interface exists: Windows matches the
// interface by its identity, which the core makes; Linux matches its name at each packet.
bool RearmWhenTunnelExists();

// The panel's addresses for `baseUrl` (scheme http or https, port from the URL or the scheme),
// resolved now; an IP literal host is taken as it is. Bounded by the system resolver's own
// time-outs.
base::Result<std::vector<Endpoint>> ResolvePanel(std::string_view baseUrl);

// The helper program's file name.
inline constexpr const char* kHelperName = "zantrivola-killswitch";

// The helper: the path in ZANTRIVOLA_KILLSWITCH when set, else beside the program, else in
// each of `dirs` in order (the packaged core's folder); nullopt when none is an executable file.
std::optional<std::string> FindHelper(const std::vector<std::string>& dirs);

// Linux: the helper program (found by FindHelper at each use); Windows: filters of a
// non-dynamic WFP session (the program runs elevated there).
std::unique_ptr<Blocker> NewSystemBlocker(std::vector<std::string> helperDirs);

}  // namespace zantrivola::killswitch
