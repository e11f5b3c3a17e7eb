// The texts that name a platform's facts: the Windows build says the product's own words,
// the Linux build says the Linux remedy or path while keeping the words the message tables
// match on ("管理员", "核心文件"). Every such text lives here and nowhere else; the page
// receives its share through the host's bridge.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zantrivola::appmeta {

// One platform's column of the table.
struct PlatformTexts {
  std::string_view channel;             // the product record's channel
  std::string_view packageName;         // the product record's package name
  std::string_view needAdmin;           // TUN refused: the client may not create the interface
  std::string_view coreMissing;         // the core file is not where it is shipped
  std::string_view coreFileKeyword;     // lower-case text that names the core file in an error
  std::string_view browserMissing;      // no test browser found
  std::string_view browserStartFailed;  // prefix of a failed test-browser start
  // The page's texts.
  std::string_view clientLabel;      // eyebrow of the sign-in page
  std::string_view channelNotice;    // the "about" line of the settings page
  std::string_view pageNeedAdmin;    // the home page's answer to a refused connection
  std::string_view pageAdminNotice;  // the home page's warning while TUN cannot start
  std::string_view pageCoreMissing;  // the home page's danger notice and answer
};

inline constexpr PlatformTexts kWindowsTexts{
    "Windows Beta",
    "zantrivola-windows-beta-v0.1.0",
    "TUN 模式需要以管理员身份运行，请关闭客户端后右键以管理员身份运行。",
    "核心文件缺失，请确认 core\\sing-box.exe 存在，或重新解压完整测试包。",
    "sing-box.exe",
    "未找到 Microsoft Edge，请安装 Edge 后重试",
    "启动 Edge 测试浏览器失败: ",
    "Windows Client",
    "当前为 Windows Beta 测试版",
    "请右键以管理员身份运行 zantrivola VPN。",
    "请右键以管理员身份运行 zantrivola VPN，才能开启 TUN 全局接管。",
    "核心文件缺失，请重新解压完整测试包，确认 core\\sing-box.exe 存在。",
};

// On Linux an administrator is a member of the group that owns the packaged core (sudo on
// Debian and Ubuntu); membership takes effect at the next login. Everyone else runs the local
// proxy through the package's plain core at once, which the refusals say.
inline constexpr PlatformTexts kLinuxTexts{
    "Linux Beta",
    "zantrivola-linux-beta-v0.1.0",
    "TUN 模式需要管理员权限，请使用管理员组（sudo）中的账户，或请管理员把你加入该组后重新登录；"
    "本地代理现在即可使用。",
    "核心文件缺失，请确认 /usr/lib/zantrivola/core/sing-box 存在，或重新安装 zantrivola 软件包。",
    "core/sing-box",
    "未找到 Microsoft Edge 或 Chromium 浏览器，请安装后重试",
    "启动测试浏览器失败: ",
    "Linux Client",
    "当前为 Linux Beta 测试版",
    "请使用管理员组（sudo）中的账户运行 zantrivola VPN；本地代理现在即可在设置页使用。",
    "请使用管理员组（sudo）中的账户运行 zantrivola VPN，才能开启 TUN 全局接管；"
    "本地代理现在即可在设置页使用。",
    "核心文件缺失，请重新安装 zantrivola 软件包，确认 /usr/lib/zantrivola/core/sing-box 存在。",
};

// The column of the platform this program was built for.
constexpr const PlatformTexts& Texts() {
#ifdef _WIN32
  return kWindowsTexts;
#else
  return kLinuxTexts;
#endif
}

// The page's texts of this build, as the host hands them to the page: "clientLabel", "channel",
// "channelNotice", "needAdmin", "adminNotice", "coreMissing".
base::OrderedJSON PageTextsJSON();

}  // namespace zantrivola::appmeta
