// Targets: 10,000 links parsed in under 20 ms on one core; draft and document under 0.2 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "profile/profile.h"
#include "singbox/config.h"

namespace {

using namespace zantrivola;

// A realistic mix of the three protocols with UTF-8 names, about 170 bytes a link.
std::string Subscription(int links) {
  std::string out;
  for (int i = 0; i < links; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        out += "trojan://3f1c2a9e-" + n + "@hk" + n + ".example.net:443?sni=cdn" + n +
               ".example.net&allowInsecure=0&type=tcp#%E9%A6%99%E6%B8%AF%20" + n + "\r\n";
        break;
      case 1:
        out += "vless://5b8f6d2e-91aa-4c3b-8e7d-" + n + "@sg" + n +
               ".example.net:8443?security=reality&sni=www.example.com&fp=chrome&pbk="
               "fU2A1f-IbG6yGF6kNIcwwtBAmYsu5Twd2xEXmdxsq1w&sid=ab12&type=grpc&serviceName=g#"
               "新加坡 " +
               n + "\r\n";
        break;
      default:
        // Half of them hop ports and obfuscate, as many Hysteria2 services do.
        if ((i / 3) % 2 == 0) {
          out += "hysteria2://pw" + n + "@jp" + n +
                 ".example.net:20000?sni=jp.example.net"
                 "&insecure=0#日本 " +
                 n + "\r\n";
        } else {
          out += "hysteria2://pw" + n + "@jp" + n +
                 ".example.net:20000-20100,30000/?sni=jp."
                 "example.net&obfs=salamander&obfs-password=ob" +
                 n + "#日本 " + n + "\r\n";
        }
    }
  }
  return out;
}

void ParsePlain(benchmark::State& state) {
  const std::string content = Subscription(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto nodes = profile::ParseSubscriptionContent(content);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(ParsePlain)->Arg(10000)->Unit(benchmark::kMillisecond);

void ParseBase64(benchmark::State& state) {
  const std::string encoded = base::EncodeBase64(Subscription(static_cast<int>(state.range(0))));
  std::string content;  // wrapped at 76 characters, as MIME encoders write it
  for (size_t i = 0; i < encoded.size(); i += 76) content.append(encoded, i, 76).append("\n");
  for (auto _ : state) {
    auto nodes = profile::ParseSubscriptionContent(content);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
BENCHMARK(ParseBase64)->Arg(10000)->Unit(benchmark::kMillisecond);

// The draft for the last of 10,000 nodes (the id search included), in TUN rule mode: the
// largest document.
void GenerateDraft(benchmark::State& state) {
  const auto nodes = profile::ParseSubscriptionContent(Subscription(10000));
  const std::string id = nodes[nodes.size() - 1 - static_cast<size_t>(state.range(0))].ID;
  for (auto _ : state) {
    auto draft = singbox::GenerateDraftWithModeAndProxyMode(nodes, id, "tun", "rule");
    if (!draft.ok()) state.SkipWithError(draft.error().text().c_str());
    benchmark::DoNotOptimize(draft);
  }
}
BENCHMARK(GenerateDraft)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
