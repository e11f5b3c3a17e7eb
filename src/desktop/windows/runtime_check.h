// The WebView2 runtime the window needs: is it there and recent enough, and, with the user's
// consent, Microsoft's Evergreen bootstrapper downloaded, its signature checked, and run.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"

namespace zantrivola::desktop {

// The oldest runtime the SDK this host is built with supports.
inline constexpr char kMinimumRuntimeVersion[] = "94.0.992.31";
// Microsoft's address of the Evergreen bootstrapper.
inline constexpr wchar_t kBootstrapperURL[] = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The question asked when the runtime is missing or too old, and the sentence the program
// ends with when the user declines.
inline constexpr char kRuntimeQuestion[] =
    "zantrivola VPN 需要 Microsoft Edge WebView2 运行时，本机尚未安装或版本过旧。\n\n"
    "是否现在从微软官网下载并安装？";
inline constexpr char kRuntimeDeclined[] =
    "未安装 Microsoft Edge WebView2 运行时，zantrivola VPN 无法启动。";

// Whether the file open through `handle` (at `file`) carries a valid Authenticode signature
// by "Microsoft Corporation" whose chain ends in a Microsoft root.
base::Status CheckMicrosoftSignature(HANDLE handle, const std::wstring& file);

// Opens `file` so that no one may change, rename or delete it, has `verify` check it through
// that handle, and only then runs it with `arguments`, holding the handle until it ends (within
// `limit`). A failed check is returned as it is and nothing runs; a non-zero exit is an error.
base::Status RunVerifiedInstaller(
    const std::wstring& file, const std::wstring& arguments,
    const std::function<base::Status(HANDLE, const std::wstring&)>& verify,
    std::chrono::milliseconds limit);

// The installed runtime's version, or an error when there is none.
base::Result<std::string> InstalledRuntimeVersion();
// Compares dotted version texts numerically: <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);

// Makes sure a recent enough runtime is installed. When it is not, `ask` puts the question to
// the user (true: install). Declined: the error kRuntimeDeclined. Accepted: downloads the
// bootstrapper, checks that Microsoft signed it, runs it and checks the runtime again.
base::Status EnsureRuntime(const std::function<bool(const std::string& question)>& ask);

// The question as a Yes/No message box with the window's title.
bool AskWithMessageBox(const std::string& question);

}  // namespace zantrivola::desktop
