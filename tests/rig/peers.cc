/*
 * Starts third-party Trojan and VLESS servers as test peers. Each function checks that its program
 * is on PATH and fills a zero port with a free one, writing it back into the caller's options. It
 * then renders a JSON config into a fresh work directory and launches the program there, inside
 * the placement's namespace when one is set, with its output in output.log. The returned Daemon is
 * told which TCP port to expect.
 */
#include "rig/peers.h"

#include <nlohmann/json.hpp>

namespace zantrivola::rig {

using nlohmann::json;

base::Result<std::unique_ptr<Daemon>> StartTrojanGfw(TrojanGfwOptions& options,
                                                     const Placement& where) {
  if (FindProgram("trojan").empty()) return base::Error("trojan (trojan-gfw) is not installed");
  if (options.port == 0) options.port = FreePort();
  // remote_addr and remote_port are where trojan-gfw sends streams that do not carry a known
  // password, so they point at the fallback site.
  json config = {
      {"run_type", "server"},
      {"local_addr", where.listen},
      {"local_port", options.port},
      {"remote_addr", "127.0.0.1"},
      {"remote_port", options.fallback_port},
      {"password", json::array({options.password})},
      {"log_level", 1},
      {"ssl",
       {{"cert", options.tls.cert.string()},
        {"key", options.tls.key.string()},
        {"key_password", ""},
        {"alpn", json::array({"http/1.1"})},
        {"reuse_session", true},
        {"session_ticket", false}}},
      {"tcp", {{"no_delay", true}, {"keep_alive", true}, {"reuse_port", false}}},
  };
  auto dir = MakeWorkDir(where.dir, "trojan-gfw");
  auto file = dir / "config.json";
  if (auto st = WriteText(file, config.dump(2)); !st.ok()) return st.error();
  // .env is empty, so the child gets the test's own environment with nothing added.
  auto p = Process::Start({.argv = {"trojan", "-c", file.string()},
                           .cwd = dir,
                           .env = {},
                           .output = dir / "output.log",
                           .netns = where.netns});
  if (!p.ok()) return p.error();
  auto d = std::make_unique<Daemon>("trojan-gfw", std::move(*p));
  d->ExpectPort(options.port, Transport::kTCP);
  return d;
}

base::Result<std::unique_ptr<Daemon>> StartV2Ray(V2RayOptions& options, const Placement& where) {
  if (FindProgram("v2ray").empty()) return base::Error("v2ray is not installed");
  if (options.port == 0) options.port = FreePort();
  json settings = {{"clients", json::array({{{"id", options.uuid}}})}, {"decryption", "none"}};
  // An empty transport means plain TCP. TLS is always on, using the options' certificate pair.
  json stream = {{"network", options.transport.empty() ? "tcp" : options.transport},
                 {"security", "tls"},
                 {"tlsSettings",
                  {{"certificates", json::array({{{"certificateFile", options.tls.cert.string()},
                                                  {"keyFile", options.tls.key.string()}}})}}}};
  if (options.transport == "ws") stream["wsSettings"] = {{"path", options.path}};
  // Fallbacks are set only for plain TCP with a nonzero port, matching the rule that only plain
  // TCP falls back.
  if (options.transport.empty() && options.fallback_port != 0) {
    settings["fallbacks"] = json::array({{{"dest", options.fallback_port}}});
  }
  // The freedom outbound sends accepted traffic straight on to its destination.
  json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({{{"listen", where.listen},
                                 {"port", options.port},
                                 {"protocol", "vless"},
                                 {"settings", settings},
                                 {"streamSettings", stream}}})},
      {"outbounds", json::array({{{"protocol", "freedom"}}})},
  };
  auto dir = MakeWorkDir(where.dir, "v2ray");
  auto file = dir / "config.json";
  if (auto st = WriteText(file, config.dump(2)); !st.ok()) return st.error();
  auto p = Process::Start({.argv = {"v2ray", "-config", file.string()},
                           .cwd = dir,
                           .env = {},
                           .output = dir / "output.log",
                           .netns = where.netns});
  if (!p.ok()) return p.error();
  auto d = std::make_unique<Daemon>("v2ray", std::move(*p));
  d->ExpectPort(options.port, Transport::kTCP);
  return d;
}

}  // namespace zantrivola::rig
