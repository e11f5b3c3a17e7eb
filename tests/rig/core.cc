/*
 * Turns Listener descriptions into a sing-box server document and runs the configured core binary
 * as a server or a client, plus helpers that check a document and generate Reality keys.
 * InboundJSON builds one inbound per listener, with TLSObject supplying its tls block;
 * StartCoreServer gathers them with a single direct outbound, writes the file into a fresh work
 * folder and starts the process. Readiness is not awaited here: each launcher only records the
 * ports or output line the returned Daemon must later see in WaitReady. Every public entry point
 * fails at once when CorePath() is empty.
 */
#include "rig/core.h"

#include <nlohmann/json.hpp>
#include <regex>

namespace zantrivola::rig {
namespace {

using nlohmann::json;

json TLSObject(const Listener& l) {
  json tls = {{"enabled", true}};
  // Reality wins: when a listener has both reality and tls, only the Reality block is written and
  // the certificate paths are not used.
  if (l.reality) {
    tls["server_name"] = l.reality->server_name;
    tls["reality"] = {
        {"enabled", true},
        {"handshake",
         {{"server", l.reality->target_host}, {"server_port", l.reality->target_port}}},
        {"private_key", l.reality->private_key},
        {"short_id", json::array({l.reality->short_id})}};
  } else {
    tls["certificate_path"] = l.tls->cert.string();
    tls["key_path"] = l.tls->key.string();
  }
  return tls;
}

base::Result<json> InboundJSON(const Listener& l, const std::string& listen, int index) {
  // Tags come from the listener's position, so the third listener becomes "in-2".
  json in = {{"tag", "in-" + std::to_string(index)}, {"listen", listen}, {"listen_port", l.port}};
  switch (l.protocol) {
    case Listener::Protocol::kTrojan:
      in["type"] = "trojan";
      // Each protocol gets exactly one user named "u" whose password or UUID is the listener's
      // secret.
      in["users"] = json::array({{{"name", "u"}, {"password", l.secret}}});
      break;
    case Listener::Protocol::kVLESS: {
      in["type"] = "vless";
      json user = {{"name", "u"}, {"uuid", l.secret}};
      if (!l.flow.empty()) user["flow"] = l.flow;
      in["users"] = json::array({user});
      break;
    }
    case Listener::Protocol::kHysteria2:
      in["type"] = "hysteria2";
      in["users"] = json::array({{{"name", "u"}, {"password", l.secret}}});
      if (!l.obfs_password.empty()) {
        in["obfs"] = {{"type", "salamander"}, {"password", l.obfs_password}};
      }
      break;
  }
  // Only VLESS may run with neither TLS nor Reality; a bare trojan or hysteria2 listener is
  // rejected before its JSON is returned.
  if (l.tls || l.reality) {
    in["tls"] = TLSObject(l);
  } else if (l.protocol != Listener::Protocol::kVLESS) {
    return base::Error("core server: trojan and hysteria2 listeners need a certificate");
  }
  if (!l.transport.empty()) {
    json t = {{"type", l.transport}};
    // For grpc only service_name is used; path and host are not written.
    if (l.transport == "grpc") {
      if (!l.service_name.empty()) t["service_name"] = l.service_name;
    } else {
      if (!l.path.empty()) t["path"] = l.path;
      if (!l.host.empty()) {
        if (l.transport == "http") {
          json hosts = json::array();
          std::string rest = l.host;
          // Splits the host list on commas, for example "a.test,b.test" gives ["a.test",
          // "b.test"]; a list without commas gives one entry and "a,,b" keeps an empty middle
          // entry.
          for (size_t comma; (comma = rest.find(',')) != std::string::npos;
               rest.erase(0, comma + 1)) {
            hosts.push_back(rest.substr(0, comma));
          }
          hosts.push_back(rest);
          t["host"] = hosts;
        }
        // httpupgrade takes the host as one plain string; for ws the host field is not written at
        // all.
        if (l.transport == "httpupgrade") t["host"] = l.host;
      }
    }
    in["transport"] = t;
  }
  return in;
}

}  // namespace

std::string CorePath() {
#ifdef ZANTRIVOLA_CORE_BIN
  // The path is fixed at compile time by this define, so no lookup happens at run time.
  return ZANTRIVOLA_CORE_BIN;
#else
  return "";
#endif
}

std::string CoreStubPath() {
#ifdef ZANTRIVOLA_CORE_STUB_BIN
  return ZANTRIVOLA_CORE_STUB_BIN;
#else
  return "";
#endif
}

base::Result<CommandResult> CheckDocument(const std::filesystem::path& file,
                                          const base::Context& ctx) {
  if (CorePath().empty()) return base::Error("no proxy core configured (ZANTRIVOLA_CORE_BIN)");
  auto dir = file.parent_path();
  // Runs with the document's own folder as the working directory, so relative paths inside it
  // resolve there, bounded by ctx.
  return RunCommand({CorePath(), "check", "-c", file.string()}, dir, ctx, {}, dir);
}

base::Result<RealityKeys> GenerateRealityKeys(const std::filesystem::path& scratch) {
  if (CorePath().empty()) return base::Error("no proxy core configured (ZANTRIVOLA_CORE_BIN)");
  // Bounded to ten seconds whatever the caller's context allows.
  auto r = RunCommand({CorePath(), "generate", "reality-keypair"}, scratch,
                      base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!r.ok()) return r.error();
  std::smatch priv, pub;
  static const std::regex kPriv("PrivateKey: (\\S+)"), kPub("PublicKey: (\\S+)");
  // Both keys are read from the "PrivateKey: " and "PublicKey: " lines; a nonzero exit or either
  // line missing fails with the core's whole output.
  if (r->exit_code != 0 || !std::regex_search(r->output, priv, kPriv) ||
      !std::regex_search(r->output, pub, kPub)) {
    return base::Error("generate reality-keypair: " + r->output);
  }
  return RealityKeys{priv[1], pub[1]};
}

base::Result<std::unique_ptr<Daemon>> StartCoreServer(std::vector<Listener>& listeners,
                                                      const Placement& where) {
  if (CorePath().empty()) return base::Error("no proxy core configured (ZANTRIVOLA_CORE_BIN)");
  json inbounds = json::array();
  for (size_t i = 0; i < listeners.size(); ++i) {
    // A port of 0 is replaced and written back through the reference, so the caller learns the
    // actual port of every listener.
    if (listeners[i].port == 0) listeners[i].port = FreePort();
    auto in = InboundJSON(listeners[i], where.listen, static_cast<int>(i));
    if (!in.ok()) return in.error();
    inbounds.push_back(*in);
  }
  json doc = {{"log", {{"level", "info"}}},
              {"inbounds", inbounds},
              {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
  auto dir = MakeWorkDir(where.dir, "core-server");
  auto file = dir / "server.json";
  if (auto st = WriteText(file, doc.dump(2)); !st.ok()) return st.error();
  auto p = Process::Start({.argv = {CorePath(), "run", "-c", file.string()},
                           .cwd = dir,
                           .env = {},
                           .output = dir / "output.log",
                           .netns = where.netns});
  if (!p.ok()) return p.error();
  auto d = std::make_unique<Daemon>("core server", std::move(*p));
  for (const auto& l : listeners) {
    // Hysteria2 serves over UDP, so its readiness is a bound UDP socket; the others need a
    // listening TCP socket.
    d->ExpectPort(l.port,
                  l.protocol == Listener::Protocol::kHysteria2 ? Transport::kUDP : Transport::kTCP);
  }
  return d;
}

base::Result<std::unique_ptr<Daemon>> StartCoreClient(const std::string& document,
                                                      const Placement& where,
                                                      const ClientOptions& options) {
  if (CorePath().empty()) return base::Error("no proxy core configured (ZANTRIVOLA_CORE_BIN)");
  auto dir = MakeWorkDir(where.dir, "core-client");
  auto file = dir / options.file_name;
  if (auto st = WriteText(file, document); !st.ok()) return st.error();
  std::map<std::string, std::string> env;
  if (!options.ca_file.empty()) {
    env["SSL_CERT_FILE"] = options.ca_file;
    // The work folder holds no certificates, so pointing SSL_CERT_DIR at it adds no other trust
    // beyond the CA file.
    env["SSL_CERT_DIR"] = dir.string();  // nothing there: the test CA is the only anchor
  }
  auto p = Process::Start({.argv = {CorePath(), "run", "-c", file.string()},
                           .cwd = dir,
                           .env = env,
                           .output = dir / "output.log",
                           .netns = where.netns});
  if (!p.ok()) return p.error();
  auto d = std::make_unique<Daemon>("core client", std::move(*p));
  d->ExpectOutput("sing-box started");
  if (options.local_proxy_ports) {
    // Documents without local proxy inbounds pass local_proxy_ports false and are ready on the
    // start line alone.
    for (int port : {kMixedPort, kSocksPort, kHTTPPort}) d->ExpectPort(port, Transport::kTCP);
  }
  return d;
}

}  // namespace zantrivola::rig
