/*
 * Keeps the names this process added to its own environment in a mutex-guarded list, so that
 * ChildEnvironment can copy the environment for user programs without them.
 */
#include "base/environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace zantrivola::base {
namespace {

std::mutex mu;
std::vector<std::string>& names() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

void SetHostVariable(const char* name, const char* value) {
  // A variable the user already set is left alone and not recorded, so children still inherit the
  // user's value.
  if (std::getenv(name) != nullptr) return;
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): called while single-threaded
#endif
  std::lock_guard lock(mu);
  names().emplace_back(name);
}

std::vector<std::string> HostVariables() {
  std::lock_guard lock(mu);
  return names();
}

std::vector<char*> ChildEnvironment() {
  const std::vector<std::string> hidden = HostVariables();
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    // Names compare by exact length, so a host variable FOO does not hide FOOBAR.
    const std::size_t length = eq == nullptr ? std::strlen(*entry) : eq - *entry;
    const bool host = std::any_of(hidden.begin(), hidden.end(), [&](const std::string& name) {
      return name.size() == length && std::memcmp(name.data(), *entry, length) == 0;
    });
    if (!host) out.push_back(*entry);
  }
  return out;
}

}  // namespace zantrivola::base
