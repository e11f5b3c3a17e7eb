#include "app/user_messages.h"

#include <array>

#include "base/text.h"
#include "redact/redact.h"

namespace zantrivola::app {
namespace {

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The back end's table: an internal failure of a connection step -> the sentence it answers.
constexpr std::array<MessageRule, 5> kRules = {{
    {{"管理员"}, {}, kMsgNeedAdmin},
    {{"内核"}, {appmeta::Texts().coreFileKeyword}, kMsgCoreMissing},
    {{"本地代理"}, {}, kMsgLocalProxyRunning},
    {{"选中", "节点缺少", "暂不支持", "节点链接"}, {}, kMsgNodeUnavailable},
    {{"超时"}, {"deadline exceeded"}, kMsgTunTestTimeout},
}};

// The page's table: what reaches the page (mostly a sentence of the table above) -> what it
// shows. Its words are broader, as it also words failures that did not pass through the table
// above; "节点" comes before "超时", so the timeout sentence reads as the node one.
constexpr std::array<MessageRule, 6> kPageRules = {{
    {{"管理员"}, {}, {}, "needAdmin"},
    {{"核心文件", "sing-box.exe", "内核"}, {}, {}, "coreMissing"},
    {{"本地代理"}, {}, kMsgLocalProxyRunning},
    {{"节点"}, {}, "当前线路暂不可用，请切换其他线路后重试。"},
    {{"超时"}, {"deadline exceeded"}, "连接超时，请断开后重试，或切换其他节点。"},
    {{"网络"}, {}, "网络异常。如断开后网络仍异常，请点击恢复网络或重启电脑。"},
}};

bool Matches(const MessageRule& rule, std::string_view text, std::string_view lower) {
  for (std::string_view k : rule.keywords) {
    if (!k.empty() && Contains(text, k)) return true;
  }
  for (std::string_view k : rule.lowerKeywords) {
    if (!k.empty() && Contains(lower, k)) return true;
  }
  return false;
}

}  // namespace

std::span<const MessageRule> PageConnectionErrorRules() { return kPageRules; }

base::Error userFacingConnectionError(const base::Error& err) {
  const std::string text = redact::sanitizeRuntimeText(err.text());
  const std::string lower = base::ToLowerASCII(text);
  for (const MessageRule& rule : kRules) {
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

std::string ReconnectingMessage(int attempt) {
  return "连接中断，正在重新连接…（第 " + std::to_string(attempt) + " 次）";
}

std::string GaveUpMessage(int failedRestarts, std::string_view lastCause) {
  std::string cause(base::TrimSpace(lastCause));
  while (!cause.empty() && (cause.ends_with("。") || cause.ends_with("."))) {
    cause.resize(cause.size() - (cause.ends_with(".") ? 1 : std::string_view("。").size()));
  }
  if (cause.empty()) cause = "sing-box 意外退出";
  return "连接已断开：重新连接 " + std::to_string(failedRestarts) +
         " 次均未成功，最后一次失败原因：" + cause + "。";
}

}  // namespace zantrivola::app
