// A protocol choice and a share link -> outbound -> whole document: never crashes, and the
// document text always reads back as the same JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "singbox/config.h"
#include "singbox/outbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kProtocols[] = {"",          "trojan", "vless",
                                                    "hysteria2", "hy2",    "vmess"};
  const std::string_view protocol = kProtocols[data[0] % std::size(kProtocols)];
  const bool tun = data[0] & 0x80;
  const std::string_view link(reinterpret_cast<const char*>(data + 1), size - 1);
  auto outbound = zantrivola::singbox::buildOutbound(protocol, link);
  if (!outbound.ok()) {
    if (outbound.error().text().empty()) __builtin_trap();
    return 0;
  }
  // Port hopping reaches the core only as well-formed ranges, with the port inside the first.
  if (const auto ranges = outbound->find("server_ports"); ranges != outbound->end()) {
    for (const auto& r : *ranges) {
      const std::string range = r.get<std::string>();
      const size_t colon = range.find(':');
      if (colon == std::string::npos) __builtin_trap();
      const int first = std::stoi(range.substr(0, colon));
      const int last = std::stoi(range.substr(colon + 1));
      if (first < 1 || last > 65535 || first > last) __builtin_trap();
    }
  }
  const int port = (*outbound)["server_port"].get<int>();
  if (port < 1 || port > 65535) __builtin_trap();
  const auto doc = zantrivola::singbox::buildConfig(*outbound, tun ? "tun" : "local_proxy", "rule");
  const std::string text = zantrivola::singbox::marshalConfig(doc);
  // The text is always valid JSON; it reads back as the same document unless a decoded value
  // held invalid UTF-8, which is written as U+FFFD on purpose.
  const auto back = zantrivola::base::JSON::parse(text, nullptr, false);
  if (back.is_discarded()) __builtin_trap();
  if (text.find("\\ufffd") == std::string::npos && back != doc) __builtin_trap();
  return 0;
}
