// Deployment settings: where the panel, the web pages and the connectivity check live.
// Compiled defaults, overridden by "deployment.json" beside the executable, then by the
// environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zantrivola::appmeta {

// The six deployment settings plus the optional added trust anchors.
struct Deployment {
  std::string api_base_url;      // absolute http(s) URL of the panel API, no trailing slash
  std::string panel_web_url;     // the panel's web address opened from the page
  std::string website_url;       // the product web site
  std::string connectivity_url;  // answers GET with 204 and an empty body
  std::string test_page_url;     // home page opened in the test browser
  // The ten domain suffixes of rule mode after the country-code domain "cn".
  std::vector<std::string> rule_direct_domains;
  std::string
      ca_file;  // PEM file whose certificates are trusted besides the system's; may be empty
};

// The compiled-in defaults.
Deployment DefaultDeployment();

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Applies "deployment.json" at `path` over `d`. A missing file leaves `d` unchanged;
// an unreadable or malformed file (bad JSON, unknown member, a value of the wrong kind, a URL
// that is not absolute http(s), not exactly ten domains) is an error naming the fault.
base::Result<Deployment> ApplyDeploymentFile(const std::filesystem::path& path, Deployment d);

// Applies ZANTRIVOLA_API_BASE_URL, ZANTRIVOLA_PANEL_WEB_URL, ZANTRIVOLA_WEBSITE_URL,
// ZANTRIVOLA_CONNECTIVITY_URL, ZANTRIVOLA_TEST_PAGE_URL and ZANTRIVOLA_CA_FILE over `d`.
// A set but invalid URL is skipped with one log line; blank values are ignored.
Deployment ApplyEnvironment(Deployment d, const EnvLookup& env);

// Defaults, then `exe_dir`/deployment.json (a bad file is logged once and ignored), then the
// environment. Never fails.
Deployment LoadDeployment(const std::filesystem::path& exe_dir, const EnvLookup& env = ProcessEnv);

// The folder of the running executable (the platform's executable path); empty when unknown.
std::filesystem::path ExecutableDir();

// "cn" followed by the configured ten domains: the rule-mode direct list of the core document.
std::vector<std::string> DeployedDirectDomainSuffixes(const Deployment& d);

}  // namespace zantrivola::appmeta
