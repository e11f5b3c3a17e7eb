// zantrivola-killswitch: arms, lifts and reports the block that keeps traffic inside the
// tunnel. It carries cap_net_admin, so it takes only validated addresses, ports, a mark and an
// interface name, runs nothing, and reaches the kernel only through libnftables.
#include <cstdio>
#include <string>
#include <vector>

#include "killswitch/nft_linux.h"
#include "killswitch/plan.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "zantrivola-killswitch: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zantrivola::killswitch;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto invocation = ParseArguments(args);
  if (!invocation.ok()) return Fail(invocation.error().text());
  switch (invocation->command) {
    case Command::kArm:
      if (auto st = ArmNftables(invocation->arm); !st.ok()) return Fail(st.error().text());
      std::puts("armed");
      return 0;
    case Command::kDisarm:
      if (auto st = DisarmNftables(); !st.ok()) return Fail(st.error().text());
      std::puts("disarmed");
      return 0;
    case Command::kStatus: {
      auto armed = NftablesArmed();
      if (!armed.ok()) return Fail(armed.error().text());
      std::puts(*armed ? "armed" : "disarmed");
      return 0;
    }
  }
  return Fail("unknown command");
}
