/*
 * Parses one share link into a node and returns that node's generated configuration text. An
 * unaccepted link, a failed draft or a draft left ungenerated becomes an Error naming the cause.
 */
#include "core_matrix/client_document.h"

#include "profile/profile.h"
#include "singbox/config.h"

namespace zantrivola::core_matrix {

base::Result<std::string> ClientDocument(const std::string& link, const std::string& mode,
                                         const std::string& proxy_mode) {
  auto parsed = profile::ParseNodeLink(link);
  if (!parsed.accepted) return base::Error("share link not accepted: " + link);
  auto draft =
      singbox::GenerateDraftWithModeAndProxyMode({parsed.node}, parsed.node.ID, mode, proxy_mode);
  if (!draft.ok()) return draft.error();
  if (!draft->Generated) return base::Error("draft not generated: " + draft->Message);
  return draft->ConfigJSON();
}

}  // namespace zantrivola::core_matrix
