#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "settings/service.h"
#include "support/sandbox.h"

namespace zantrivola::settings {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kInvalid = "代理模式无效，请选择全局模式或规则模式";

class SettingsTest : public testing::SandboxTest {
 protected:
  std::filesystem::path path() const { return config_home() / "zantrivola" / "settings.json"; }
};

TEST_F(SettingsTest, DefaultPathIsInTheConfigFolder) {
  EXPECT_EQ(defaultStorePath("zantrivola"), path().string());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(defaultStorePath("zantrivola"),
            (root() / "home" / ".config" / "zantrivola" / "settings.json").string());
}

TEST_F(SettingsTest, LoadReadsLeniently) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "global"},
      {R"({"proxyMode": " RULE "})", "rule"},
      {R"({"proxyMode": "rule", "other": 1})", "rule"},
      {R"({"ProxyMode": "rule"})", "rule"},
      {R"({"proxyMode": "auto"})", "global"},
      {R"({"proxyMode": ""})", "global"},
      {R"({"proxyMode": 1})", "global"},
      {R"({})", "global"},
      {"null", "global"},
      {"[\"rule\"]", "global"},
      {"not json", "global"},
      {"", "global"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    if (c.content) WriteFile(path(), c.content);
    EXPECT_EQ(NewService("zantrivola")->Load().ProxyMode, c.want)
        << (c.content ? c.content : "<none>");
  }
}

TEST_F(SettingsTest, SetProxyModeWritesThreeLinesOwnerOnly) {
  auto store = NewService("zantrivola");
  auto r = store->SetProxyMode("  Rule ");
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.settings.ProxyMode, "rule");
  EXPECT_EQ(ReadFile(path()), "{\n  \"proxyMode\": \"rule\"\n}");
  EXPECT_EQ(store->Load().ProxyMode, "rule");
  EXPECT_EQ(r.settings.ToJSON().dump(), R"({"proxyMode":"rule"})");

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(SettingsTest, InvalidModeWritesNothingAndKeepsCurrent) {
  auto store = NewService("zantrivola");
  for (const char* bad : {"", "auto", "  "}) {
    auto r = store->SetProxyMode(bad);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().text(), kInvalid);
    EXPECT_EQ(r.settings.ProxyMode, "global");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));

  WriteFile(path(), R"({"proxyMode":"rule","stale":true})");
  auto r = store->SetProxyMode("auto");
  EXPECT_EQ(r.settings.ProxyMode, "rule");
  EXPECT_EQ(ReadFile(path()), R"({"proxyMode":"rule","stale":true})");
  // The next write drops unknown members.
  ASSERT_TRUE(store->SetProxyMode("global").status.ok());
  EXPECT_EQ(ReadFile(path()), "{\n  \"proxyMode\": \"global\"\n}");
}

TEST_F(SettingsTest, UnwritableFolderReportsGlobalWithError) {
  // A file where the folder should be: the folder cannot be created.
  WriteFile(root() / "blocker", "x");
  auto store = NewServiceWithPath((root() / "blocker" / "zantrivola" / "settings.json").string());
  auto r = store->SetProxyMode("rule");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text().rfind("create settings store directory: ", 0), 0u)
      << r.status.error().text();
  EXPECT_EQ(r.settings.ProxyMode, "global");

  // The file itself unwritable: the write error.
  std::filesystem::create_directories(path());  // a folder in the file's place
  r = NewService("zantrivola")->SetProxyMode("rule");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text().rfind("write settings store: ", 0), 0u)
      << r.status.error().text();
}

TEST_F(SettingsTest, StartupMembersLiveBesideTheProxyMode) {
  auto store = NewService("zantrivola");
  // A file of an earlier version holds the mode alone: the new members read as off.
  WriteFile(path(), R"({"proxyMode":"rule"})");
  Settings s = store->Load();
  EXPECT_EQ(s.ProxyMode, "rule");
  EXPECT_FALSE(s.LaunchAtLogin);
  EXPECT_FALSE(s.ConnectAtStart);
  EXPECT_EQ(s.LastNodeId, "");

  ASSERT_TRUE(store->SetLaunchAtLogin(true).ok());
  ASSERT_TRUE(store->SetConnectAtStart(true).ok());
  ASSERT_TRUE(store->SetLastNodeId("node-7").ok());
  // Changing one member keeps the others, the proxy mode too.
  ASSERT_TRUE(store->SetProxyMode("global").status.ok());
  s = NewService("zantrivola")->Load();
  EXPECT_EQ(s.ProxyMode, "global");
  EXPECT_TRUE(s.LaunchAtLogin);
  EXPECT_TRUE(s.ConnectAtStart);
  EXPECT_EQ(s.LastNodeId, "node-7");
  EXPECT_EQ(
      ReadFile(path()),
      "{\n  \"proxyMode\": \"global\",\n  \"launchAtLogin\": true,\n  \"connectAtStart\": true,\n"
      "  \"lastNodeId\": \"node-7\"\n}");
  ASSERT_TRUE(store->SetLaunchAtLogin(false).ok());
  EXPECT_FALSE(store->Load().LaunchAtLogin);
  EXPECT_TRUE(store->Load().ConnectAtStart);

  // Wrong types read as absent without costing the proxy mode.
  WriteFile(path(),
            R"({"proxyMode":"rule","launchAtLogin":"yes","connectAtStart":1,"lastNodeId":5})");
  s = store->Load();
  EXPECT_EQ(s.ProxyMode, "rule");
  EXPECT_FALSE(s.LaunchAtLogin);
  EXPECT_FALSE(s.ConnectAtStart);
  EXPECT_EQ(s.LastNodeId, "");
}

TEST_F(SettingsTest, KillSwitchIsStoredOnlyWhileOn) {
  auto store = NewService("zantrivola");
  WriteFile(path(), R"({"proxyMode":"rule","lastNodeId":"n1"})");
  EXPECT_FALSE(store->Load().KillSwitch);

  ASSERT_TRUE(store->SetKillSwitch(true).ok());
  EXPECT_TRUE(NewService("zantrivola")->Load().KillSwitch);
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"proxyMode\": \"rule\",\n  \"lastNodeId\": \"n1\",\n  \"killSwitch\": true\n}");
  // Off, the file is again what builds without the switch write and read.
  ASSERT_TRUE(store->SetKillSwitch(false).ok());
  EXPECT_EQ(ReadFile(path()), "{\n  \"proxyMode\": \"rule\",\n  \"lastNodeId\": \"n1\"\n}");

  // A value of another type reads as off.
  WriteFile(path(), R"({"proxyMode":"rule","killSwitch":"true"})");
  EXPECT_FALSE(store->Load().KillSwitch);
}

// Every change is a read-modify-write of the whole file. Under one lock each writer reads the
// whole record and writes it back whole; a writer that read a file another was still writing
// would find no members and write the others' members away. The members set before the race
// are what such a lost update would lose, and the mode is checked where the store returns it.
TEST_F(SettingsTest, ConcurrentWritesLeaveAValidFile) {
  auto store = NewService("zantrivola");
  ASSERT_TRUE(store->SetLaunchAtLogin(true).ok());
  ASSERT_TRUE(store->SetLastNodeId("node-7").ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const char* mode = (t + i) % 2 ? "rule" : "global";
        const SetResult set = store->SetProxyMode(mode);
        ASSERT_TRUE(set.status.ok()) << set.status.error().text();
        EXPECT_EQ(set.settings.ProxyMode, mode);
        EXPECT_EQ(set.settings.LastNodeId, "node-7");
        const Settings read = store->Load();
        EXPECT_TRUE(read.LaunchAtLogin);
        EXPECT_EQ(read.LastNodeId, "node-7");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = ReadFile(path());
  const std::string tail = "\",\n  \"launchAtLogin\": true,\n  \"lastNodeId\": \"node-7\"\n}";
  EXPECT_TRUE(content == "{\n  \"proxyMode\": \"rule" + tail ||
              content == "{\n  \"proxyMode\": \"global" + tail)
      << content;
}

}  // namespace
}  // namespace zantrivola::settings
