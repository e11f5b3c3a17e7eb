/*
 * Builds the program's Deployment record in three layers: compiled defaults, then deployment.json
 * beside the executable, then environment variables, each layer overriding the one before. The
 * five URL settings are driven by one table, kURLSettings. It pairs each JSON member and
 * environment variable with a pointer to the Deployment field it writes. SetURL is the single
 * writer, so the API base URL loses trailing slashes whichever layer sets it. A bad file is
 * rejected whole and the defaults are kept, while a bad variable is skipped alone.
 */
#include "appmeta/deployment.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/system.h"

namespace zantrivola::appmeta {
namespace {

// An absolute http(s) URL with a host and no white space or control characters.
bool ValidURL(std::string_view url) {
  std::string lower = base::ToLowerASCII(url);
  size_t rest = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (rest == 0 || rest >= url.size() || url[rest] == '/') return false;
  // Any space, control byte or DEL anywhere rejects the URL. Bytes above 0x7f pass, because they
  // are compared as unsigned.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string WithoutTrailingSlash(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// A domain suffix: letters, digits, hyphens and inner dots, no leading dot.
bool ValidDomain(std::string_view d) {
  // Empty names and names with a leading or trailing dot fail. Case is not checked here, because
  // the caller lower-cases the names it accepts.
  if (d.empty() || d.front() == '.' || d.back() == '.') return false;
  for (char c : d) {
    // The cast to unsigned char keeps bytes above 0x7f from reaching isalnum as negative values.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  return true;
}

// One row of the URL table: the member name in deployment.json, the overriding environment
// variable, and a pointer-to-member naming the Deployment string it writes.
struct URLSetting {
  const char* json_key;
  const char* env_name;
  std::string Deployment::*field;
};

// The file reader and ApplyEnvironment both walk this table, so a row added here adds a setting to
// both layers. JSON member names are compared exactly, so they are case-sensitive.
const URLSetting kURLSettings[] = {
    {"apiBaseUrl", "ZANTRIVOLA_API_BASE_URL", &Deployment::api_base_url},
    {"panelWebUrl", "ZANTRIVOLA_PANEL_WEB_URL", &Deployment::panel_web_url},
    {"websiteUrl", "ZANTRIVOLA_WEBSITE_URL", &Deployment::website_url},
    {"connectivityUrl", "ZANTRIVOLA_CONNECTIVITY_URL", &Deployment::connectivity_url},
    {"testPageUrl", "ZANTRIVOLA_TEST_PAGE_URL", &Deployment::test_page_url},
};

// Only api_base_url has its trailing slashes removed, which keeps the field's no-trailing-slash
// rule. The other URLs keep theirs, such as the default test page's final "/".
void SetURL(Deployment& d, std::string Deployment::*field, std::string value) {
  d.*field = field == &Deployment::api_base_url ? WithoutTrailingSlash(std::move(value))
                                                : std::move(value);
}

}  // namespace

// Every later layer starts from a copy of this record. ca_file stays empty, so no trust anchors
// are added.
Deployment DefaultDeployment() {
  Deployment d;
  d.api_base_url = "https://api.zantrivola.com";
  d.panel_web_url = "https://panel.zantrivola.com";
  d.website_url = "https://www.zantrivola.com";
  d.connectivity_url = "https://www.gstatic.com/generate_204";
  d.test_page_url = "https://www.google.com/";
  // Exactly ten entries, the count ApplyDeploymentFile demands of any replacement list.
  d.rule_direct_domains = {"baidu.com",     "bilibili.com", "douyin.com", "jd.com",
                           "qq.com",        "taobao.com",   "tmall.com",  "weibo.com",
                           "weixin.qq.com", "zhihu.com"};
  return d;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // The value is copied at once, rather than the pointer getenv returns being kept. An unset
  // variable gives nullopt, and a set but empty one gives an empty string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Result<Deployment> ApplyDeploymentFile(const std::filesystem::path& path, Deployment d) {
  std::error_code ec;
  // A missing file is not an error: the caller's layering simply continues from d.
  if (!std::filesystem::exists(path, ec)) return d;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The stream state after draining rdbuf shows whether opening or reading failed, and the message
  // names the path.
  if (!in) return base::Error("read deployment settings: cannot read " + path.string());

  // The third argument turns exceptions off, so malformed input comes back as a discarded value,
  // which the next line checks.
  base::JSON doc = base::JSON::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return base::Error("decode deployment settings: not valid JSON");
  if (!doc.is_object()) return base::Error("decode deployment settings: not a JSON object");

  // Members are applied to the local copy d one by one. The first bad member returns an error, so
  // a partly applied file never reaches the caller.
  for (const auto& [key, value] : doc.items()) {
    const URLSetting* url = nullptr;
    for (const auto& s : kURLSettings) {
      if (key == s.json_key) url = &s;
    }
    if (url != nullptr) {
      // A value that is not a string or fails ValidURL names its member in the error, such as
      // "apiBaseUrl".
      if (!value.is_string() || !ValidURL(value.get<std::string>())) {
        return base::Error("decode deployment settings: \"" + key +
                           "\" must be an absolute http(s) URL");
      }
      SetURL(d, url->field, value.get<std::string>());
    } else if (key == "ruleDirectDomains") {
      // The list is replaced whole and must hold exactly ten entries; nine or eleven fail.
      if (!value.is_array() || value.size() != 10) {
        return base::Error(
            "decode deployment settings: \"ruleDirectDomains\" must be a list of ten domains");
      }
      std::vector<std::string> domains;
      for (const auto& item : value) {
        if (!item.is_string() || !ValidDomain(item.get<std::string>())) {
          return base::Error(
              "decode deployment settings: \"ruleDirectDomains\" holds an invalid domain");
        }
        // Entries are stored lower-cased, so "QQ.com" in the file becomes "qq.com".
        domains.push_back(base::ToLowerASCII(item.get<std::string>()));
      }
      d.rule_direct_domains = std::move(domains);
    } else if (key == "caFile") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        return base::Error("decode deployment settings: \"caFile\" must be a file path");
      }
      std::filesystem::path ca = value.get<std::string>();
      // A relative path is resolved against the folder of deployment.json, not the working
      // directory, so "certs/ca.pem" beside /opt/z/deployment.json becomes /opt/z/certs/ca.pem.
      // Whether that file exists is not checked here.
      d.ca_file = (ca.is_relative() ? path.parent_path() / ca : ca).string();
    } else {
      // Unknown members fail the whole file, so a misspelt key is reported instead of silently
      // ignored.
      return base::Error("decode deployment settings: unknown member \"" + key + "\"");
    }
  }
  return d;
}

// Unlike the file layer, each bad variable is only logged and skipped, so one bad value never
// discards the others.
Deployment ApplyEnvironment(Deployment d, const EnvLookup& env) {
  for (const auto& s : kURLSettings) {
    auto value = env(s.env_name);
    if (!value) continue;
    std::string v = base::TrimSpace(*value);
    if (v.empty()) continue;
    if (!ValidURL(v)) {
      base::Log(std::string("zantrivola: ignoring ") + s.env_name +
                ": not an absolute http(s) URL");
      continue;
    }
    SetURL(d, s.field, std::move(v));
  }
  // The CA path is taken as given after trimming: it gets no validation, and a relative path is
  // not resolved against any folder here.
  if (auto ca = env("ZANTRIVOLA_CA_FILE")) {
    if (std::string v = base::TrimSpace(*ca); !v.empty()) d.ca_file = v;
  }
  return d;
}

Deployment LoadDeployment(const std::filesystem::path& exe_dir, const EnvLookup& env) {
  Deployment d = DefaultDeployment();
  // An empty exe_dir, which ExecutableDir returns when the path is unknown, skips the file layer.
  if (!exe_dir.empty()) {
    // d is passed by value, so a failing file leaves this copy of the defaults intact for the
    // fallback.
    auto from_file = ApplyDeploymentFile(exe_dir / "deployment.json", d);
    if (from_file.ok()) {
      d = std::move(from_file).value();
    } else {
      base::Log("zantrivola: " + from_file.error().text() +
                "; using the built-in deployment settings");
    }
  }
  // The environment layer runs last, over either the file's values or the defaults.
  return ApplyEnvironment(std::move(d), env);
}

std::filesystem::path ExecutableDir() {
  auto exe = platform::ExecutablePath();
  // A failed lookup yields an empty path, which LoadDeployment treats as having no deployment
  // file.
  if (!exe.ok()) return {};
  return std::filesystem::path(*exe).parent_path();
}

std::vector<std::string> DeployedDirectDomainSuffixes(const Deployment& d) {
  // "cn" always comes first, then the configured domains in their order, giving eleven entries
  // with the usual ten.
  std::vector<std::string> out{"cn"};
  out.insert(out.end(), d.rule_direct_domains.begin(), d.rule_direct_domains.end());
  return out;
}

}  // namespace zantrivola::appmeta
