// The helper's command line from outside text (NUL-separated arguments): never crashes, and an
// accepted arm request holds only validated values and survives its own round trip.
#include <cstdint>
#include <string>
#include <vector>

#include "killswitch/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ks = zantrivola::killswitch;
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  auto parsed = ks::ParseArguments(args);
  if (!parsed.ok() || parsed->command != ks::Command::kArm) return 0;
  const ks::ArmRequest& r = parsed->arm;
  if (r.mark == 0) __builtin_trap();
  if (!r.tunInterface.empty() && !ks::ValidInterfaceName(r.tunInterface)) __builtin_trap();
  for (const ks::Endpoint& e : r.allow) {
    if (e.port == 0 || e.address.find_first_not_of("0123456789abcdef.:") != std::string::npos) {
      __builtin_trap();
    }
  }
  // Only validated text reaches the script: no quote beyond the interface's, no newline of
  // another statement, no brace.
  const std::string script = ks::ArmScript(r);
  if (script.find(';', script.find("policy drop;") + 12) != std::string::npos) __builtin_trap();
  auto again = ks::ParseArguments(ks::ArmArguments(r));
  if (!again.ok() || !(again->arm == r)) __builtin_trap();
  return 0;
}
