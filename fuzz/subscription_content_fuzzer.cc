// Whole subscription bodies: plain or Base64, any bytes, never crashes or hangs.
#include <cstdint>
#include <string_view>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (const auto& node : zantrivola::profile::ParseSubscriptionContent(content)) {
    // Every node comes from one line of the decoded text.
    if (!node.RawExists || node.RawLink().find_first_of("\r\n") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
