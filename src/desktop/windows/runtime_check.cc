/*
 * Makes sure a recent enough WebView2 runtime is installed. EnsureRuntime decides with
 * InstalledRuntimeVersion and CompareVersions, and asks through the callback before installing
 * anything. DownloadAndRunBootstrapper fetches the installer into a fresh temporary folder, hands
 * it to RunVerifiedInstaller and removes the folder afterwards. RunVerifiedInstaller keeps the
 * file locked from the signature check until the process exits. Every install failure is logged
 * and reported to the caller as kRuntimeDeclined.
 */
#include "desktop/windows/runtime_check.h"

#include <windows.h>
#include <softpub.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "WebView2.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "desktop/windows/main_window.h"
#include "platform/windows/win32.h"

namespace zantrivola::desktop {
namespace {

using platform::win::Narrow;
using platform::win::Widen;

// Splits on '.' and parses each piece with strtol. A non-numeric piece counts as 0, so "1.x" reads
// as {1, 0}, and an empty string gives no parts.
std::vector<long> VersionParts(const std::string& v) {
  std::vector<long> parts;
  std::stringstream in(v);
  std::string piece;
  while (std::getline(in, piece, '.')) parts.push_back(std::strtol(piece.c_str(), nullptr, 10));
  return parts;
}

// Whether the signer's chain ends in one of Microsoft's own roots (the product roots, or the
// 2011 application root that signs Microsoft's downloads): a certificate that merely names
// "Microsoft Corporation" under another root does not pass.
bool EndsInMicrosoftRoot(PCCERT_CHAIN_CONTEXT chain) {
  // Tries the plain Microsoft-root policy first, then again with the application-root flag;
  // passing either one is enough.
  for (DWORD flags :
       {DWORD{0}, DWORD{MICROSOFT_ROOT_CERT_CHAIN_POLICY_CHECK_APPLICATION_ROOT_FLAG}}) {
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    para.dwFlags = flags;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The call's return value only says that the check ran; status.dwError carries the verdict.
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, chain, &para, &status) &&
        status.dwError == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Status CheckMicrosoftSignature(HANDLE handle, const std::wstring& file) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = file.c_str();
  // The signature is read through the caller's handle: the bytes checked are the bytes run.
  info.hFile = handle;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked for every certificate in the chain, with no UI shown.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  // VERIFY keeps the state in hWVTStateData so the signer can be read afterwards; the CLOSE call
  // below releases it.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window means no interactive user takes part.
  const LONG trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::string signer;
  bool microsoftRoot = false;
  if (trust == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* sgnr =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (sgnr != nullptr && sgnr->csCertChain > 0 && sgnr->pasCertChain[0].pCert != nullptr) {
      wchar_t name[256] = {};
      // The 256-character buffer truncates a longer name, which then cannot equal the expected
      // signer.
      CertGetNameStringW(sgnr->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                         name, 256);
      signer = Narrow(name);
    }
    microsoftRoot = sgnr != nullptr && sgnr->pChainContext != nullptr &&
                    EndsInMicrosoftRoot(sgnr->pChainContext);
  }
  // Runs on every path, before any return, to free the state that VERIFY opened.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (trust != ERROR_SUCCESS) {
    return platform::win::SystemError("the downloaded installer's signature is not valid",
                                      static_cast<DWORD>(trust));
  }
  // Exact match on the leaf's display name. When no signer could be read, signer stays empty and
  // fails here.
  if (signer != "Microsoft Corporation") {
    return base::Error("the downloaded installer is not signed by Microsoft (signer: " + signer +
                       ")");
  }
  // The name alone is not enough: the chain must also pass EndsInMicrosoftRoot.
  if (!microsoftRoot) {
    return base::Error(
        "the downloaded installer's certificate chain does not end in a Microsoft root");
  }
  return base::Ok();
}

base::Status RunVerifiedInstaller(
    const std::wstring& file, const std::wstring& arguments,
    const std::function<base::Status(HANDLE, const std::wstring&)>& verify,
    std::chrono::milliseconds limit) {
  // Shared with readers only, and held from the check until the process has ended: no one can
  // write, rename or delete the file in between, so what was verified is what runs.
  platform::win::Handle held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // With FILE_SHARE_READ, opening fails if another handle already has the file open for writing.
  if (!held) return platform::win::SystemError("open the installer failed", GetLastError());
  // A failed check is returned unchanged, and nothing is started.
  if (auto verified = verify(held.get(), file); !verified.ok()) return verified;
  // The path is quoted so that spaces in it do not split the program name, as in "C:\Temp\a
  // b\x.exe" /install.
  std::wstring command = L"\"" + file + L"\" " + arguments;
  // The installer runs with its own folder as the working directory.
  const std::wstring folder = std::filesystem::path(file).parent_path().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command-line buffer, hence the mutable command.data(); FALSE
  // means no handles are inherited.
  if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &si, &pi)) {
    return platform::win::SystemError("run the installer failed", GetLastError());
  }
  platform::win::Handle process(pi.hProcess);
  // Only the process handle is needed for the wait.
  CloseHandle(pi.hThread);
  // A timeout or a failed wait is reported as not finished. Fifteen minutes is 900000 ms, well
  // within a DWORD.
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return base::Error("the installer did not finish");
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0) return base::Error("the installer ended with status " + std::to_string(code));
  return base::Ok();
}

namespace {

base::Status DownloadAndRunBootstrapper() {
  // A fresh folder of our own in the user's temporary folder, so nothing else can swap the file.
  wchar_t temp[MAX_PATH + 1] = {};
  // The returned path ends in a backslash, so names are appended to it directly.
  if (GetTempPathW(MAX_PATH + 1, temp) == 0) {
    return platform::win::SystemError("find the temporary folder failed", GetLastError());
  }
  std::wstring folder;
  // CreateDirectoryW fails when the name exists, so a folder it creates is new. Up to 100 suffixes
  // are tried, as in zantrivola-webview2-4120-0, then -1.
  for (int i = 0; i < 100 && folder.empty(); ++i) {
    std::wstring candidate = std::wstring(temp) + L"zantrivola-webview2-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) folder = candidate;
  }
  // GetLastError reports the last attempt that failed.
  if (folder.empty())
    return platform::win::SystemError("create a download folder failed", GetLastError());
  const std::wstring file = folder + L"\\MicrosoftEdgeWebview2Setup.exe";
  base::Log("zantrivola downloading the WebView2 runtime installer");
  // Blocking download straight into the new folder, with no progress callback.
  const HRESULT hr = URLDownloadToFileW(nullptr, kBootstrapperURL, file.c_str(), 0, nullptr);
  base::Status result = base::Ok();
  if (FAILED(hr)) {
    result = platform::win::SystemError("download the WebView2 runtime installer failed",
                                        static_cast<DWORD>(hr));
  } else {
    // The installer shows its own progress; it downloads the runtime, so give it time.
    result =
        RunVerifiedInstaller(file, L"/install", CheckMicrosoftSignature, std::chrono::minutes(15));
    if (!result.ok()) result = base::Wrap("the WebView2 runtime installer", result.error());
  }
  std::error_code ignored;
  // The folder and the installer are removed whatever the outcome; a removal error is ignored and
  // leaves result unchanged.
  std::filesystem::remove_all(std::filesystem::path(folder), ignored);
  return result;
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
  const auto x = VersionParts(a);
  const auto y = VersionParts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const long p = i < x.size() ? x[i] : 0;
    const long q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

base::Result<std::string> InstalledRuntimeVersion() {
  LPWSTR version = nullptr;
  // A null folder asks for the installed runtime; the string is allocated by the call and freed
  // with CoTaskMemFree below.
  const HRESULT hr = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  // A success without a string is reported as file not found.
  if (FAILED(hr) || version == nullptr) {
    return platform::win::SystemError(
        "no WebView2 runtime is installed",
        static_cast<DWORD>(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  }
  std::string text = Narrow(version);
  CoTaskMemFree(version);
  return text;
}

base::Status EnsureRuntime(const std::function<bool(const std::string& question)>& ask) {
  // Any error reading the version counts as not recent.
  auto recent = [] {
    auto version = InstalledRuntimeVersion();
    return version.ok() && CompareVersions(*version, kMinimumRuntimeVersion) >= 0;
  };
  if (recent()) return base::Ok();
  // Read again only to log why the check failed.
  auto version = InstalledRuntimeVersion();
  base::Log(version.ok() ? "zantrivola WebView2 runtime " + *version + " is too old"
                         : "zantrivola " + version.error().text());
  if (!ask(kRuntimeQuestion)) return base::Error(kRuntimeDeclined);
  if (auto installed = DownloadAndRunBootstrapper(); !installed.ok()) {
    base::Log("zantrivola WebView2 runtime install failed: " + installed.error().text());
    // An install failure is logged with its cause, but the caller gets the same error as for a
    // declined question.
    return base::Error(kRuntimeDeclined);
  }
  // A clean installer exit is not enough: the runtime must now read as recent.
  if (!recent()) return base::Error(kRuntimeDeclined);
  return base::Ok();
}

bool AskWithMessageBox(const std::string& question) {
  // With no owner window, the box stands alone; MB_SETFOREGROUND asks for it to come to the front.
  return MessageBoxW(nullptr, Widen(question).c_str(), kMainWindowTitle,
                     MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
}

}  // namespace zantrivola::desktop
