// The kill switch's block as data: the helper's argument check, the nftables script and the WFP
// filter plan.
#include "killswitch/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantrivola::killswitch {
namespace {

using Args = std::vector<std::string>;

// Tests the kill switch's pure planning code without running anything. ParseArguments validates
// the helper's command line, and ArmArguments renders it back in canonical order. ArmScript and
// DisarmScript produce the nftables text the helper feeds to nft, and ListsOurTable reads a
// listing back. WfpFilterPlan lays out the Windows filter list for the same request. Each test
// compares against complete expected values, so any change in wording, rule order or filter order
// shows up as a failure.
TEST(KillSwitchArguments, RefusesEverythingButValidatedValues) {
  struct Case {
    Args args;
    std::string error;  // a part of the error's text
  };
  // Each case is refused, and its error must contain the listed fragment. The empty mark is
  // expected to fail as out of range, not as "not a decimal".
  const std::vector<Case> cases = {
      {{}, "usage"},
      {{"flush"}, "unknown command: flush"},
      {{"status", "--mark", "1"}, "takes no arguments"},
      {{"disarm", "x"}, "takes no arguments"},
      {{"arm"}, "needs --mark"},
      {{"arm", "--mark"}, "needs a value"},
      {{"arm", "--mark", "0"}, "must not be 0"},
      {{"arm", "--mark", "-1"}, "not a decimal"},
      {{"arm", "--mark", "0x10"}, "not a decimal"},
      {{"arm", "--mark", "4294967296"}, "out of range"},
      {{"arm", "--mark", ""}, "out of range"},
      {{"arm", "--mark", "1", "--mark", "2"}, "twice"},
      {{"arm", "--mark", "1", "--tun", "a\"; flush ruleset"}, "invalid interface"},
      {{"arm", "--mark", "1", "--tun", "sixteen-chars-xx"}, "invalid interface"},
      {{"arm", "--mark", "1", "--tun", ".."}, "invalid interface"},
      {{"arm", "--mark", "1", "--tun", ""}, "invalid interface"},
      {{"arm", "--mark", "1", "--tun", "t0", "--tun", "t1"}, "twice"},
      {{"arm", "--mark", "1", "--allow", "example.com:443"}, "not an IP address"},
      {{"arm", "--mark", "1", "--allow", "1.2.3.4"}, "expected"},
      {{"arm", "--mark", "1", "--allow", "1.2.3.4:0"}, "port must be"},
      {{"arm", "--mark", "1", "--allow", "1.2.3.4:65536"}, "out of range"},
      {{"arm", "--mark", "1", "--allow", "1.2.3.4:+80"}, "not a decimal"},
      {{"arm", "--mark", "1", "--allow", "1.2.3:80"}, "not an IP address"},
      {{"arm", "--mark", "1", "--allow", "::1:80"}, "expected"},
      {{"arm", "--mark", "1", "--allow", "[1.2.3.4]:80"}, "brackets"},
      {{"arm", "--mark", "1", "--allow", "[fe80::1%eth0]:80"}, "not an IP address"},
      {{"arm", "--mark", "1", "--allow", "1.2.3.4:80 accept"}, "not a decimal"},
      {{"arm", "--mark", "1", "--bogus", "x"}, "unknown option: --bogus"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseArguments(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    ASSERT_FALSE(parsed.ok()) << shown;
    EXPECT_NE(parsed.error().text().find(c.error), std::string::npos)
        << shown << " -> " << parsed.error().text();
  }

  Args tooMany = {"arm", "--mark", "1"};
  for (int i = 0; i < 65; ++i) {
    tooMany.push_back("--allow");
    tooMany.push_back("10.0.0." + std::to_string(i) + ":443");
  }
  EXPECT_FALSE(ParseArguments(tooMany).ok());
}

TEST(KillSwitchArguments, ArmArgumentsRoundTripInCanonicalForm) {
  // Options may come in any order. IPv6 addresses are accepted bracketed and in upper case with a
  // zero group.
  auto parsed = ParseArguments({"arm", "--allow", "[2001:DB8:0::1]:8443", "--mark", "31350",
                                "--tun", "zantrivola-tun", "--allow", "192.0.2.7:443"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->command, Command::kArm);
  EXPECT_EQ(parsed->arm.mark, 31350u);
  EXPECT_EQ(parsed->arm.tunInterface, "zantrivola-tun");
  ASSERT_EQ(parsed->arm.allow.size(), 2u);
  // The address is stored canonicalised, lower case with the zero run compressed, and Text() adds
  // brackets for IPv6.
  EXPECT_EQ(parsed->arm.allow[0].address, "2001:db8::1");
  EXPECT_TRUE(parsed->arm.allow[0].ipv6);
  EXPECT_EQ(parsed->arm.allow[0].Text(), "[2001:db8::1]:8443");

  // Rendering follows a fixed order, --mark, then --tun, then the --allow entries in input order,
  // and parses back to an equal request.
  const Args args = ArmArguments(parsed->arm);
  EXPECT_EQ(args, (Args{"arm", "--mark", "31350", "--tun", "zantrivola-tun", "--allow",
                        "[2001:db8::1]:8443", "--allow", "192.0.2.7:443"}));
  auto again = ParseArguments(args);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->arm, parsed->arm);

  EXPECT_EQ(ParseArguments({"disarm"})->command, Command::kDisarm);
  EXPECT_EQ(ParseArguments({"status"})->command, Command::kStatus);
}

TEST(KillSwitchRuleset, ArmScriptReplacesOurTableWithTheBlock) {
  ArmRequest request;
  request.mark = 31350;
  request.tunInterface = "zantrivola-tun";
  request.allow = {*MakeEndpoint("192.0.2.7", 443), *MakeEndpoint("2001:db8::1", 8443)};
  // "add table" followed by "delete table" removes our table whether or not it existed, before the
  // new one is declared. This is why re-arming leaves one table. Allowed endpoints go after the
  // fixed accepts. Before the drop policy, TCP is reset and all other traffic is rejected.
  EXPECT_EQ(
      ArmScript(request),
      "add table inet zantrivola_killswitch\n"
      "delete table inet zantrivola_killswitch\n"
      "table inet zantrivola_killswitch {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy drop;\n"
      "    oifname \"lo\" accept\n"
      "    oifname \"zantrivola-tun\" accept\n"
      "    meta mark 31350 accept\n"
      "    udp sport 68 udp dport 67 accept\n"
      "    udp sport 546 udp dport 547 accept\n"
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
      "    ip daddr 192.0.2.7 tcp dport 443 accept\n"
      "    ip6 daddr 2001:db8::1 tcp dport 8443 accept\n"
      "    meta l4proto tcp reject with tcp reset\n"
      "    reject with icmpx admin-prohibited\n"
      "  }\n"
      "}\n");
  // Without a tunnel interface nothing is let through by name.
  request.tunInterface.clear();
  EXPECT_EQ(ArmScript(request).find("zantrivola-tun"), std::string::npos);

  // Disarm uses the same add-then-delete pair, so lifting nothing does not fail.
  EXPECT_EQ(DisarmScript(),
            "add table inet zantrivola_killswitch\ndelete table inet zantrivola_killswitch\n");
}

TEST(KillSwitchRuleset, StatusRecognisesOnlyOurTable) {
  // A match needs the family to be inet and the whole name to be exactly ours.
  EXPECT_TRUE(ListsOurTable("table inet filter\ntable inet zantrivola_killswitch\n"));
  EXPECT_TRUE(ListsOurTable("table inet zantrivola_killswitch"));
  EXPECT_FALSE(ListsOurTable(""));
  EXPECT_FALSE(ListsOurTable("table inet zantrivola_killswitch2\n"));
  EXPECT_FALSE(ListsOurTable("table ip zantrivola_killswitch\n"));
}

TEST(KillSwitchWfp, PlanPermitsTheTunnelsPathsAndBlocksTheRestPerFamily) {
  ArmRequest request;
  request.corePath = "C:\\zantrivola\\core\\sing-box.exe";
  request.tunInterface = "zantrivola-tun";
  request.allow = {*MakeEndpoint("192.0.2.7", 443), *MakeEndpoint("2001:db8::1", 443)};
  const std::vector<WfpFilter> plan = WfpFilterPlan(request);
  using L = WfpLayer;
  using A = WfpAction;
  using M = WfpMatch;
  // Each family gets the same order: core application, tunnel interface, loopback, DHCP (port 67
  // for IPv4, 547 for IPv6), that family's allowed endpoints, then a block-all. Permits carry 10
  // in the last field, while the block entries carry 0. Each endpoint appears only under its own
  // address family.
  const std::vector<WfpFilter> want = {
      {"core (IPv4)", L::kConnectV4, A::kPermit, M::kApplication, request.corePath, 0, 10},
      {"tunnel (IPv4)", L::kConnectV4, A::kPermit, M::kInterface, "zantrivola-tun", 0, 10},
      {"loopback (IPv4)", L::kConnectV4, A::kPermit, M::kLoopback, "", 0, 10},
      {"dhcp (IPv4)", L::kConnectV4, A::kPermit, M::kDhcp, "", 67, 10},
      {"panel 192.0.2.7:443 (IPv4)", L::kConnectV4, A::kPermit, M::kRemoteEndpoint, "192.0.2.7",
       443, 10},
      {"block (IPv4)", L::kConnectV4, A::kBlock, M::kAll, "", 0, 0},
      {"core (IPv6)", L::kConnectV6, A::kPermit, M::kApplication, request.corePath, 0, 10},
      {"tunnel (IPv6)", L::kConnectV6, A::kPermit, M::kInterface, "zantrivola-tun", 0, 10},
      {"loopback (IPv6)", L::kConnectV6, A::kPermit, M::kLoopback, "", 0, 10},
      {"dhcp (IPv6)", L::kConnectV6, A::kPermit, M::kDhcp, "", 547, 10},
      {"panel [2001:db8::1]:443 (IPv6)", L::kConnectV6, A::kPermit, M::kRemoteEndpoint,
       "2001:db8::1", 443, 10},
      {"block (IPv6)", L::kConnectV6, A::kBlock, M::kAll, "", 0, 0},
  };
  EXPECT_EQ(plan, want);
}

}  // namespace
}  // namespace zantrivola::killswitch
