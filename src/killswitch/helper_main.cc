// zantrivola-killswitch: arms, lifts and reports the block that keeps traffic inside the
// tunnel. It carries cap_net_admin, so it takes only validated addresses, ports, a mark and an
// interface name, runs nothing, and reaches the kernel only through libnftables.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "killswitch/nft_linux.h"
#include "killswitch/plan.h"

namespace {

int Fail(const std::string& text) {
  (void)std::fprintf(stderr, "zantrivola-killswitch: %s\n", text.c_str());
  return 1;
}

int Run(const std::vector<std::string>& args) {
  using zantrivola::killswitch::ArmNftables;
  using zantrivola::killswitch::Command;
  using zantrivola::killswitch::DisarmNftables;
  using zantrivola::killswitch::NftablesArmed;
  using zantrivola::killswitch::ParseArguments;
  auto invocation = ParseArguments(args);
  if (!invocation.ok()) return Fail(invocation.error().text());
  switch (invocation->command) {
    case Command::kArm:
      if (auto st = ArmNftables(invocation->arm); !st.ok()) return Fail(st.error().text());
      (void)std::puts("armed");
      return 0;
    case Command::kDisarm:
      if (auto st = DisarmNftables(); !st.ok()) return Fail(st.error().text());
      (void)std::puts("disarmed");
      return 0;
    case Command::kStatus: {
      auto armed = NftablesArmed();
      if (!armed.ok()) return Fail(armed.error().text());
      (void)std::puts(*armed ? "armed" : "disarmed");
      return 0;
    }
  }
  return Fail("unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("unexpected failure");
  }
}
