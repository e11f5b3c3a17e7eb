// The client core's configuration document for one share link, as the program would write it.
#pragma once

#include <string>

#include "base/result.h"

namespace zantrivola::core_matrix {

// The document for `link` in configuration mode `mode` ("local_proxy" or "tun") and proxy
// mode `proxy_mode`. Until the generator exists, `handmade_outbound` stands in for the
// outbound built from the link.
base::Result<std::string> ClientDocument(const std::string& link, const std::string& mode,
                                         const std::string& proxy_mode,
                                         const std::string& handmade_outbound);

}  // namespace zantrivola::core_matrix
