// The client core's configuration document for one share link, as the program writes it.
#pragma once

#include <string>

#include "base/result.h"

namespace zantrivola::core_matrix {

// The generated document for `link` in configuration mode `mode` ("local_proxy" or "tun") and
// proxy mode `proxy_mode`: the link parsed as a node, then the node's draft.
base::Result<std::string> ClientDocument(const std::string& link, const std::string& mode,
                                         const std::string& proxy_mode);

}  // namespace zantrivola::core_matrix
