// The sentences a user sees when a one-click connection fails.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "appmeta/platform_texts.h"
#include "base/error.h"

namespace zantrivola::app {

// The fixed sentences of the one-click connection and of the window operations.
inline constexpr std::string_view kMsgNeedAdmin = appmeta::Texts().needAdmin;
inline constexpr std::string_view kMsgCoreMissing = appmeta::Texts().coreMissing;
inline constexpr std::string_view kMsgLocalProxyRunning =
    "本地代理正在运行，请先停止本地代理后再使用一键连接。";
inline constexpr std::string_view kMsgNodeUnavailable = "节点不可用，请切换线路重试。";
inline constexpr std::string_view kMsgTunTestTimeout = "TUN 测试超时，请断开后重试或切换节点。";
inline constexpr std::string_view kMsgConnectFailed = "连接失败，请切换线路重试。";
inline constexpr std::string_view kMsgConnectivityFailed = "连接测试失败，请切换线路重试。";
inline constexpr std::string_view kMsgSelectNode = "请选择一个节点。";
inline constexpr std::string_view kMsgConnected = "已连接，系统网络已接管";
inline constexpr std::string_view kMsgDisconnected = "未连接";
inline constexpr std::string_view kMsgDisconnectedRecoveryFailed =
    "未连接。如网络异常，请点击恢复网络或重启电脑。";
inline constexpr std::string_view kMsgStopLocalProxyInAdvanced =
    "当前是本地代理模式，请在高级模式中停止本地代理。";
inline constexpr std::string_view kMsgDisconnectBeforeModeSwitch = "请先断开连接后切换代理模式。";
// The kill switch.
inline constexpr std::string_view kMsgKillSwitchBlocking =
    "断网保护已启用：VPN 已中断，直连流量已被阻止。";
inline constexpr std::string_view kMsgKillSwitchOff = "断网保护未开启";
inline constexpr std::string_view kMsgKillSwitchReady = "断网保护已开启，连接后生效";
inline constexpr std::string_view kMsgKillSwitchActive = "断网保护已生效";
inline constexpr std::string_view kMsgKillSwitchNextConnect = "断网保护将在下次连接时生效";
inline constexpr std::string_view kMsgKillSwitchArmFailed = "断网保护无法启用，未连接";
inline constexpr std::string_view kMsgNodeSyncFailed = "节点同步失败，可点击刷新重试";
inline constexpr std::string_view kMsgShuttingDown = "程序正在退出，不再建立新的连接。";
inline constexpr std::string_view kMsgReconnected = "已重新连接";
inline constexpr std::string_view kMsgTunInterfaceLost = "TUN 网卡已失效";
// "连接中断，正在重新连接…（第 N 次）" for restart number `attempt`.
std::string ReconnectingMessage(int attempt);
// The sentence when the restarts gave up: how many failed and what failed last.
std::string GaveUpMessage(int failedRestarts, std::string_view lastCause);
inline constexpr std::string_view kMsgWindowNotReady = "application window is not ready";
inline constexpr std::string_view kDemoMessage = "zantrivola VPN backend ready";

// One row of a keyword table that picks a user sentence: `keywords` are looked for in the
// redacted text as it is, `lowerKeywords` in its lower-case copy; the first matching row wins.
// A row answers with its sentence, or, where `hostText` names one, with the host's platform
// text of that name (the page's table only).
struct MessageRule {
  std::array<std::string_view, 4> keywords;
  std::array<std::string_view, 1> lowerKeywords;
  std::string_view sentence;
  std::string_view hostText = {};
};

// How the page words a failed connect or switch that reaches it (a sentence of the table
// below, or any other failure text): its rows in order, and the sentence when no row matches
// and the text is empty. The page receives both through its contract files.
std::span<const MessageRule> PageConnectionErrorRules();
inline constexpr std::string_view kPageMsgConnectFailed = "连接失败，请切换线路后重试。";

// Rewords an internal failure of a connection step as one user sentence (or the redacted
// text itself when no rule names it). The result is a new plain error; the cause is not kept,
// so nothing beyond the redacted text can leak through it.
base::Error userFacingConnectionError(const base::Error& err);
// The no-error case: nothing in, nothing out.
std::optional<base::Error> userFacingConnectionError(const std::optional<base::Error>& err);

// The sentence for a connectivity test that ran and did not succeed.
std::string userFacingConnectivityMessage(std::string_view message);

}  // namespace zantrivola::app
