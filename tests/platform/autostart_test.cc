// The start-at-login entry for a program that an upgrade replaced while it ran.
#include "platform/autostart.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace zantrivola::platform {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public zantrivola::testing::SandboxTest {
 protected:
  fs::path Program(const std::string& dir) {
    const fs::path p = root() / dir / "zantrivola";
    zantrivola::testing::WriteFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string Exec() {
    const std::string text =
        zantrivola::testing::ReadFile(config_home() / "autostart" / "zantrivola.desktop");
    const size_t at = text.find("\nExec=");
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  }
};

// /proc/self/exe of a program whose file apt replaced reads "PATH (deleted)": the entry must
// name the installed program, never the deleted path.
TEST_F(AutostartTest, ReplacedProgramIsWrittenAsTheInstalledOne) {
  const fs::path installed = Program("lib");
  Program("other");  // another program of the same name
  const std::string gone = (root() / "old" / "zantrivola").string();
  struct Case {
    std::string running;  // as /proc/self/exe reads it
    std::string path;     // PATH
    std::string exec;     // the Exec key; empty: refused
  };
  const Case cases[] = {
      {installed.string() + " (deleted)", "/usr/bin:/bin",
       "\"" + installed.string() + "\" --hidden"},
      {installed.string() + " (deleted)", (root() / "lib").string() + ":/bin",
       "\"zantrivola\" --hidden"},
      {installed.string(), (root() / "lib").string(), "\"zantrivola\" --hidden"},
      // Another program of the name on PATH is not the one running now.
      {installed.string(), (root() / "other").string(), "\"" + installed.string() + "\" --hidden"},
      {gone + " (deleted)", (root() / "other").string() + ":/bin", "\"zantrivola\" --hidden"},
      {gone + " (deleted)", "/usr/bin:/bin", ""},
  };
  for (const Case& c : cases) {
    fs::remove(config_home() / "autostart" / "zantrivola.desktop");
    ::setenv("PATH", c.path.c_str(), 1);
    const base::Status st = SetAutostart("zantrivola", true, c.running);
    if (c.exec.empty()) {
      ASSERT_FALSE(st.ok()) << c.running;
      EXPECT_EQ(st.error().text(), "autostart entry: the program file " + gone +
                                       " was removed and zantrivola is not on PATH");
      EXPECT_FALSE(AutostartEnabled("zantrivola"));
    } else {
      ASSERT_TRUE(st.ok()) << c.running << ": " << st.error().text();
      EXPECT_EQ(Exec(), c.exec) << c.running << " with PATH " << c.path;
    }
  }
}

}  // namespace
}  // namespace zantrivola::platform
