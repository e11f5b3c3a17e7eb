// Where the test browser is found.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace zantrivola::runner {

// Fixed install locations tried after the search path, in order.
std::vector<std::string> edgeCandidatePaths();

// The test browser's executable: Edge first, then Chromium-family browsers taking the same
// flags, on the search path, then at the fixed locations. Fails with the user sentence.
base::Result<std::string> findEdgePath();

}  // namespace zantrivola::runner
