// The core stand-in does exactly what its settings ask, so runner tests can rely on it.
#include <gtest/gtest.h>

#include "rig/core.h"
#include "rig/process.h"
#include "support/sandbox.h"

namespace zantrivola {
namespace {

// One parameterised run: env holds the ZANTRIVOLA_STUB_* settings for the child, and every string
// in output_contains must appear in its output.
struct StubCase {
  const char* name;
  std::vector<std::string> args;  // after the stub's path; "FILE" is the config file
  std::map<std::string, std::string> env;
  int exit_code;
  std::vector<std::string> output_contains;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

// Per-command settings override shared ones. In PerCommandSettingWins, shared exit 3 with check
// exit 0 yields 0. The "\\n" puts a literal backslash-n in the variable, and the expected output
// shows it printed as a line break.
const StubCase kCases[] = {
    {"CheckAcceptsByDefault", {"check", "-c", "FILE"}, {}, 0, {}},
    {"CheckRefusesWithReason",
     {"check", "-c", "FILE"},
     {{"ZANTRIVOLA_STUB_CHECK_STDERR", "FATAL[0000] decode config\\nsecond line"},
      {"ZANTRIVOLA_STUB_CHECK_EXIT", "1"}},
     1,
     {"FATAL[0000] decode config\nsecond line\n"}},
    {"SharedSettingAppliesToRun",
     {"run", "-c", "FILE"},
     {{"ZANTRIVOLA_STUB_STDOUT", "started"}, {"ZANTRIVOLA_STUB_EXIT", "3"}},
     3,
     {"started\n"}},
    {"PerCommandSettingWins",
     {"check", "-c", "FILE"},
     {{"ZANTRIVOLA_STUB_EXIT", "3"},
      {"ZANTRIVOLA_STUB_CHECK_EXIT", "0"},
      {"ZANTRIVOLA_STUB_RUN_EXIT", "9"}},
     0,
     {}},
    {"RunExitsAfterDelay",
     {"run", "-c", "FILE"},
     {{"ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS", "50"}, {"ZANTRIVOLA_STUB_RUN_EXIT", "4"}},
     4,
     {}},
    {"MissingConfigRefused", {"check", "-c", "missing.json"}, {}, 1, {"read config"}},
    {"Version", {"version"}, {}, 0, {"sing-box version"}},
    {"UnknownCommand", {"serve"}, {}, 2, {"usage"}},
    {"FloodEnds",
     {"check", "-c", "FILE"},
     {{"ZANTRIVOLA_STUB_CHECK_FLOOD", "20000"}},
     0,
     {"flood"}},
};

class CoreStub : public testing::SandboxTest, public ::testing::WithParamInterface<StubCase> {
 protected:
  // Base setup runs first so root() exists. FILE then names a "{}" config in it.
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_FALSE(rig::CoreStubPath().empty());
    config_ = root() / "config.json";
    testing::WriteFile(config_, "{}");
  }
  std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{rig::CoreStubPath()};
    // Every "FILE" becomes the absolute config path. Other arguments pass through unchanged.
    for (const auto& a : args) argv.push_back(a == "FILE" ? config_.string() : a);
    return argv;
  }
  base::Context Deadline(int ms) {
    return base::Context::Background().WithTimeout(std::chrono::milliseconds(ms));
  }
  std::filesystem::path config_;
};

TEST_P(CoreStub, AnswersAsConfigured) {
  const StubCase& c = GetParam();
  // The last argument is the working folder, as RecordsArgvAndWorkingFolder confirms.
  auto r = rig::RunCommand(Argv(c.args), root(), Deadline(5000), c.env, root());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, c.exit_code) << r->output;
  for (const auto& text : c.output_contains) {
    // Only 500 characters are shown on failure, since the flood case prints 20000 of something.
    EXPECT_NE(r->output.find(text), std::string::npos) << r->output.substr(0, 500);
  }
}

// Each case's name becomes the instantiated test's suffix.
INSTANTIATE_TEST_SUITE_P(Settings, CoreStub, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreStub, HangsUntilKilled) {
  for (const char* command : {"check", "run"}) {
    SCOPED_TRACE(command);
    // A 300ms deadline against a hanging stub makes RunCommand fail with kTimeout, even though the
    // exit setting is 0.
    auto r = rig::RunCommand(Argv({command, "-c", "FILE"}), root(), Deadline(300),
                             {{"ZANTRIVOLA_STUB_HANG", "1"}, {"ZANTRIVOLA_STUB_EXIT", "0"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  }
}

TEST_F(CoreStub, RunStaysUpByDefault) {
  auto p = rig::Process::Start({.argv = Argv({"run", "-c", "FILE"}), .output = root() / "out"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  // An empty optional means the deadline passed while the process was still running.
  EXPECT_FALSE(p->Wait(Deadline(300)).has_value());
  EXPECT_TRUE(p->Running());
}

// A run that stays up says it has started, as the real core does, unless told to hold it back;
// one that exits at once never got that far.
TEST_F(CoreStub, RunSaysStartedOnlyWhenItStaysUp) {
  const std::string started = "INFO[0000] sing-box started (0.00s)\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string output;
  };
  // EXIT_AFTER_MS of 0 still prints the started line. STARTED_AFTER_MS delays it, and "never"
  // suppresses it. Exiting at once with code 1 prints only the configured stderr.
  const Case cases[] = {
      {"stays up a while", {{"ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS", "0"}}, started},
      {"late",
       {{"ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS", "50"}, {"ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS", "0"}},
       started},
      {"never",
       {{"ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS", "never"},
        {"ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS", "0"}},
       ""},
      {"exits at once",
       {{"ZANTRIVOLA_STUB_RUN_STDERR", "bind: address already in use"},
        {"ZANTRIVOLA_STUB_RUN_EXIT", "1"}},
       "bind: address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig::RunCommand(Argv({"run", "-c", "FILE"}), root(), Deadline(5000), c.env, root());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output, c.output);
  }
}

TEST_F(CoreStub, PrintsOneLineLongerThan512KiB) {
  auto r = rig::RunCommand(
      Argv({"run", "-c", "FILE"}), root(), Deadline(5000),
      {{"ZANTRIVOLA_STUB_RUN_LONG_LINE", "600000"}, {"ZANTRIVOLA_STUB_RUN_EXIT", "0"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // 600000 characters plus the newline make 600001. That is beyond 512 KiB (524288), so the output
  // was not cut at that size.
  ASSERT_EQ(r->output.size(), 600001u);
  EXPECT_EQ(r->output.find('\n'), 600000u);
}

TEST_F(CoreStub, RecordsArgvAndWorkingFolder) {
  auto record = root() / "record.jsonl";
  auto work = root() / "work folder";
  std::filesystem::create_directories(work);
  auto r = rig::RunCommand(Argv({"check", "-c", "FILE"}), root(), Deadline(5000),
                           {{"ZANTRIVOLA_STUB_RECORD", record.string()}}, work);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string line = testing::ReadFile(record);
  // The expected line is built by plain concatenation, so this holds only for paths JSON would not
  // escape. The space in "work folder" needs no escape.
  EXPECT_EQ(line, "{\"argv\":[\"" + rig::CoreStubPath() + "\",\"check\",\"-c\",\"" +
                      config_.string() + "\"],\"cwd\":\"" + work.string() + "\"}\n");
}

}  // namespace
}  // namespace zantrivola
