#include "app/user_messages.h"

#include <array>

#include "base/text.h"
#include "redact/redact.h"

namespace zantrivola::app {
namespace {

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// One row of the ordered table: Chinese keywords are looked for in the redacted text, English
// ones in its lower-case copy. The first matching row wins.
struct Rule {
  std::array<std::string_view, 4> keywords;
  std::array<std::string_view, 1> lowerKeywords;
  std::string_view sentence;
};

constexpr std::array<Rule, 5> kRules = {{
    {{"管理员"}, {}, kMsgNeedAdmin},
    {{"内核"}, {appmeta::Texts().coreFileKeyword}, kMsgCoreMissing},
    {{"本地代理"}, {}, kMsgLocalProxyRunning},
    {{"选中", "节点缺少", "暂不支持", "节点链接"}, {}, kMsgNodeUnavailable},
    {{"超时"}, {"deadline exceeded"}, kMsgTunTestTimeout},
}};

bool Matches(const Rule& rule, std::string_view text, std::string_view lower) {
  for (std::string_view k : rule.keywords) {
    if (!k.empty() && Contains(text, k)) return true;
  }
  for (std::string_view k : rule.lowerKeywords) {
    if (!k.empty() && Contains(lower, k)) return true;
  }
  return false;
}

}  // namespace

base::Error userFacingConnectionError(const base::Error& err) {
  const std::string text = redact::sanitizeRuntimeText(err.text());
  const std::string lower = base::ToLowerASCII(text);
  for (const Rule& rule : kRules) {
    if (Matches(rule, text, lower)) return base::Error(std::string(rule.sentence));
  }
  if (text.empty()) return base::Error(std::string(kMsgConnectFailed));
  return base::Error(text);
}

std::optional<base::Error> userFacingConnectionError(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return userFacingConnectionError(*err);
}

std::string userFacingConnectivityMessage(std::string_view message) {
  const std::string text = redact::sanitizeRuntimeText(message);
  if (Contains(text, "超时") || Contains(base::ToLowerASCII(text), "deadline exceeded")) {
    return std::string(kMsgTunTestTimeout);
  }
  return std::string(kMsgConnectivityFailed);
}

}  // namespace zantrivola::app
