// Start at login on Windows against the real registry of the Wine prefix: the Run value the
// switch writes, reads back and removes, a user's own removal or Task Manager's "disabled" mark,
// and the entry as the system's login start reads it (Wine's wineboot runs the user's Run
// values the way Explorer does at login on Windows).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/autostart.h"
#include "win_test_support.h"

namespace zantrivola::platform {
namespace {

using namespace std::chrono_literals;
using testing_win::AwaitReport;
using testing_win::EnvGuard;
using testing_win::Narrow;
using testing_win::ProbePath;
using testing_win::TempDir;
using testing_win::Widen;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The raw value, or nullopt when there is none.
std::optional<std::wstring> runValue(const std::string& name) {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, Widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

bool approvedValueExists(const std::string& name) {
  return ::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, Widen(name).c_str(), RRF_RT_ANY, nullptr,
                        nullptr, nullptr) == ERROR_SUCCESS;
}

// Task Manager's record: 12 bytes, the first one 2 (enabled) or 3 (disabled).
void markApproved(const std::string& name, BYTE first) {
  BYTE data[12] = {first};
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, Widen(name).c_str(), REG_BINARY,
                              data, sizeof data),
            ERROR_SUCCESS);
}

class AutostartTest : public ::testing::Test {
 protected:
  // A name of this process's own, so the prefix's real entry is never touched, and nothing is
  // left for the next login start of the prefix.
  void TearDown() override { (void)SetAutostart(name, false, ""); }
  const std::string name = "zantrivola VPN test " + std::to_string(::GetCurrentProcessId());
  TempDir tmp;
};

TEST_F(AutostartTest, WrittenReadBackAndRemoved) {
  const std::string exe = tmp.Join("zantrivola.exe");
  EXPECT_FALSE(AutostartEnabled(name));
  ASSERT_TRUE(SetAutostart(name, true, exe).ok());
  EXPECT_TRUE(AutostartEnabled(name));
  EXPECT_EQ(runValue(name), L"\"" + Widen(exe) + L"\" --hidden");
  // Writing again replaces the value (a moved program points the entry at its new place).
  const std::string moved = tmp.Join("moved\\zantrivola.exe");
  ASSERT_TRUE(SetAutostart(name, true, moved).ok());
  EXPECT_EQ(runValue(name), L"\"" + Widen(moved) + L"\" --hidden");

  ASSERT_TRUE(SetAutostart(name, false, exe).ok());
  EXPECT_FALSE(AutostartEnabled(name));
  EXPECT_EQ(runValue(name), std::nullopt);
  EXPECT_TRUE(SetAutostart(name, false, exe).ok());  // already gone: still fine
}

TEST_F(AutostartTest, TheSwitchFollowsWhatTheUserDidOutsideTheProgram) {
  ASSERT_TRUE(SetAutostart(name, true, tmp.Join("zantrivola.exe")).ok());
  // Deleted in the registry editor: off.
  ASSERT_EQ(::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, Widen(name).c_str()), ERROR_SUCCESS);
  EXPECT_FALSE(AutostartEnabled(name));

  // Disabled in Task Manager: the Run value stays, and the switch shows off.
  ASSERT_TRUE(SetAutostart(name, true, tmp.Join("zantrivola.exe")).ok());
  markApproved(name, 3);
  EXPECT_FALSE(AutostartEnabled(name));
  markApproved(name, 2);
  EXPECT_TRUE(AutostartEnabled(name));
  // Switching it on in the program wins over an old "disabled" mark; off leaves no mark behind.
  markApproved(name, 3);
  ASSERT_TRUE(SetAutostart(name, true, tmp.Join("zantrivola.exe")).ok());
  EXPECT_TRUE(AutostartEnabled(name));
  EXPECT_FALSE(approvedValueExists(name));
  markApproved(name, 3);
  ASSERT_TRUE(SetAutostart(name, false, "").ok());
  EXPECT_FALSE(approvedValueExists(name));
  EXPECT_EQ(runValue(name), std::nullopt);

  // An empty value starts nothing: off.
  const wchar_t empty[] = L"";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, Widen(name).c_str(), REG_SZ, empty,
                              sizeof empty),
            ERROR_SUCCESS);
  EXPECT_FALSE(AutostartEnabled(name));
}

TEST_F(AutostartTest, PathsThatWouldBreakTheCommandLineAreRefused) {
  for (const std::string& exe : {std::string(), std::string("C:\\a\"b\\zantrivola.exe"),
                                 std::string("C:\\a\nb\\zantrivola.exe")}) {
    auto st = SetAutostart(name, true, exe);
    ASSERT_FALSE(st.ok()) << exe;
    EXPECT_EQ(st.error().text(), "autostart entry: unusable executable path");
    EXPECT_EQ(runValue(name), std::nullopt);
  }
}

// The entry as login reads it: the program in a folder with spaces and Chinese characters
// starts with exactly one argument, "--hidden". A "Program.exe" beside the folder is what an
// unquoted path would start instead (the system tries each space as the end of the name).
TEST_F(AutostartTest, LoginStartsTheProgramHiddenFromAFolderWithSpacesAndChinese) {
  const std::string dir = tmp.Join("Program Files 程序 (x86)");
  ASSERT_TRUE(::CreateDirectoryW(Widen(dir).c_str(), nullptr));
  const std::string exe = dir + "\\zantrivola VPN.exe";
  ASSERT_TRUE(::CopyFileW(Widen(ProbePath()).c_str(), Widen(exe).c_str(), TRUE));
  ASSERT_TRUE(
      ::CopyFileW(Widen(ProbePath()).c_str(), Widen(tmp.Join("Program.exe")).c_str(), TRUE));
  ASSERT_TRUE(SetAutostart(name, true, exe).ok());

  // What the login start runs inherits wineboot's environment, and so this one.
  const std::string report = tmp.Join("report.txt");
  EnvGuard env;
  env.Set(L"ZPROBE_REPORT", report);
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::wstring line = L"\"" + std::wstring(system) + L"\\wineboot.exe\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 60000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);

  auto seen = AwaitReport(report, 60s);
  ASSERT_TRUE(seen.has_value()) << "the Run value started nothing: "
                                << Narrow(runValue(name).value_or(L"(none)"));
  EXPECT_EQ(seen->args, (std::vector<std::string>{exe, "--hidden"}));
}

}  // namespace
}  // namespace zantrivola::platform
