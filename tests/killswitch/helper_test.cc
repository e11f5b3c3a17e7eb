// The helper program for real, inside a network namespace this test makes: it arms a table that
// outlives it, lifts it, and refuses malformed arguments without touching the ruleset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/netns.h"
#include "rig/process.h"
#include "support/sandbox.h"

namespace zantrivola::killswitch {
namespace {

// Runs the real kill-switch helper binary inside the client side of a fresh network-namespace
// pair, so nftables changes never reach the host. SetUp skips the whole test when namespaces are
// unavailable. Run prefixes every command with "ip netns exec" and gives it a 10-second limit.
// Helper runs the helper binary the same way, and Ruleset reads the namespace's full nft listing.
// The tests check that arming leaves a table behind after the helper exits, that arming again and
// disarming touch only that table, and that every malformed argument list exits 1 with the ruleset
// unchanged.
class HelperInNamespace : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = rig::NetnsPair::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    ns_.emplace(std::move(*ns));
  }
  rig::CommandResult Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->client()});
    auto r = rig::RunCommand(argv, root(),
                             base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : rig::CommandResult{};
  }
  rig::CommandResult Helper(std::vector<std::string> args) {
    args.insert(args.begin(), ZANTRIVOLA_KILLSWITCH_BIN);
    return Run(std::move(args));
  }
  std::string Ruleset() { return Run({"nft", "list", "ruleset"}).output; }

  std::optional<rig::NetnsPair> ns_;
};

// A new namespace starts with an empty ruleset, and status reports "disarmed".
TEST_F(HelperInNamespace, ArmsATableThatOutlivesItAndLiftsIt) {
  EXPECT_EQ(Ruleset(), "");
  EXPECT_EQ(Helper({"status"}).output, "disarmed\n");
  auto armed = Helper({"arm", "--mark", "31350", "--tun", "zantrivola-tun", "--allow",
                       std::string(rig::NetnsPair::kServerIP) + ":443"});
  ASSERT_EQ(armed.exit_code, 0) << armed.output;
  // The helper has ended; its table stands, without the owner flag that would tie it to it.
  const std::string ruleset = Ruleset();
  EXPECT_NE(ruleset.find("table inet zantrivola_killswitch {"), std::string::npos) << ruleset;
  // Besides the absence of "owner", the listing shows the mark in zero-padded hex: 31350 is listed
  // as 0x00007a76.
  EXPECT_EQ(ruleset.find("owner"), std::string::npos) << ruleset;
  EXPECT_NE(ruleset.find("policy drop;"), std::string::npos);
  EXPECT_NE(ruleset.find("meta mark 0x00007a76 accept"), std::string::npos) << ruleset;
  EXPECT_EQ(Helper({"status"}).output, "armed\n");

  // Arming again replaces the block rather than adding a second one.
  ASSERT_EQ(Helper({"arm", "--mark", "7"}).exit_code, 0);
  const std::string again = Ruleset();
  // The first and last occurrences of the table name coincide, so there is exactly one table, now
  // holding mark 7 (0x00000007).
  EXPECT_EQ(again.find("table inet zantrivola_killswitch"),
            again.rfind("table inet zantrivola_killswitch"));
  EXPECT_NE(again.find("meta mark 0x00000007 accept"), std::string::npos) << again;

  // Another program's table is never ours to touch.
  ASSERT_EQ(Run({"nft", "add", "table", "inet", "theirs"}).exit_code, 0);
  EXPECT_EQ(Helper({"disarm"}).output, "disarmed\n");
  // Disarm removes only our table. A foreign table named theirs remains, as nft lists it.
  EXPECT_EQ(Ruleset(), "table inet theirs {\n}\n");
  // A second disarm, with nothing left to lift, still exits 0.
  EXPECT_EQ(Helper({"disarm"}).exit_code, 0) << "lifting nothing succeeds";
}

TEST_F(HelperInNamespace, MalformedArgumentsChangeNothing) {
  // These include a shell-style injection through --tun, a host name and a trailing command in
  // --allow, an unknown option, and extra arguments to disarm and status.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"flush"},
      {"arm"},
      {"arm", "--mark", "0"},
      {"arm", "--mark", "1", "--tun", "x\"; flush ruleset; #"},
      {"arm", "--mark", "1", "--allow", "example.com:443"},
      {"arm", "--mark", "1", "--allow", "1.2.3.4:443;flush ruleset"},
      {"arm", "--mark", "1", "--include", "/etc/passwd"},
      {"disarm", "--all"},
      {"status", "extra"},
  };
  // The first pass checks a clean namespace. The second arms first, so refused calls must also
  // leave a standing table as it was.
  for (bool standing : {false, true}) {
    if (standing) {
      ASSERT_EQ(Helper({"arm", "--mark", "31350"}).exit_code, 0);
    }
    const std::string before = Ruleset();
    for (const auto& args : cases) {
      std::string shown;
      for (const auto& a : args) shown += "[" + a + "]";
      auto r = Helper(args);
      EXPECT_EQ(r.exit_code, 1) << shown;
      // rfind(prefix, 0) == 0 means the output starts with the helper's prefix.
      EXPECT_EQ(r.output.rfind("zantrivola-killswitch: ", 0), 0u) << shown << r.output;
      EXPECT_EQ(Ruleset(), before) << shown;
    }
  }
}

}  // namespace
}  // namespace zantrivola::killswitch
