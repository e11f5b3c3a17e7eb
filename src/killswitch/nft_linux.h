// Our table in the kernel's nftables, through libnftables (the helper's only kernel access).
#pragma once

#include "base/result.h"
#include "killswitch/plan.h"

namespace zantrivola::killswitch {

// Replaces our table by the block of `request`; an error leaves the ruleset as it was.
base::Status ArmNftables(const ArmRequest& request);
// Removes our table; succeeds when there is none.
base::Status DisarmNftables();
// Whether our table is loaded.
base::Result<bool> NftablesArmed();

}  // namespace zantrivola::killswitch
