#include "settings/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace zantrivola::settings {

namespace {

constexpr const char* kInvalidMode = "代理模式无效，请选择全局模式或规则模式";

std::string errnoText(int err) { return std::strerror(err); }

// Creates `dir` and its missing parents with mode 0700; existing folders are left as they are.
base::Status mkdirAllPrivate(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error("mkdir " + dir.string() + ": not a directory");
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = mkdirAllPrivate(dir.parent_path());
    if (!parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error("mkdir " + dir.string() + ": " + errnoText(errno));
  }
  return base::Ok();
}

// Writes in place (no temporary file), creating or truncating, owner-only.
base::Status writePrivateFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("open " + path + ": " + errnoText(errno));
  // A file made earlier with wider permissions is narrowed too.
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error("write " + path + ": " + errnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Error("close " + path + ": " + errnoText(errno));
  return base::Ok();
}

std::filesystem::path userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

ValidatedMode ValidateProxyMode(std::string_view text) {
  std::string mode = base::ToLowerASCII(base::TrimSpace(text));
  if (mode == kProxyModeRule) return {std::string(kProxyModeRule), std::nullopt};
  if (mode == kProxyModeGlobal) return {std::string(kProxyModeGlobal), std::nullopt};
  return {std::string(kProxyModeGlobal), base::Error(kInvalidMode)};
}

ProxyMode NormalizeProxyMode(std::string_view text) {
  auto v = ValidateProxyMode(text);
  return v.error ? std::string(kProxyModeGlobal) : v.mode;
}

std::string defaultStorePath(std::string_view appName) {
  return (userConfigDir() / std::string(appName) / "settings.json").string();
}

Settings Service::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  return loadLocked();
}

Settings Service::loadLocked() {
  Settings out;
  std::ifstream in(storePath_, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return out;
  base::JSON doc = base::JSON::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return out;
  // Member names match without regard to case and the last match wins, as the stored form
  // has always been read; a value that is neither text nor null makes the file unreadable.
  std::string stored;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (base::ToLowerASCII(key) != "proxymode") continue;
      if (value.is_string()) {
        stored = value.get<std::string>();
      } else if (!value.is_null()) {
        return out;
      }
    }
  }
  out.ProxyMode = NormalizeProxyMode(stored);
  return out;
}

SetResult Service::SetProxyMode(std::string_view mode) {
  auto validated = ValidateProxyMode(mode);
  if (validated.error) return {Load(), *validated.error};
  base::Status saved;
  {
    std::lock_guard<std::mutex> lock(mu_);
    saved = saveLocked(validated.mode);
  }
  if (!saved.ok()) return {Settings{}, saved};
  Settings s;
  s.ProxyMode = validated.mode;
  return {s, base::Ok()};
}

base::Status Service::saveLocked(std::string_view mode) {
  std::filesystem::path path(storePath_);
  if (auto st = mkdirAllPrivate(path.parent_path()); !st.ok()) {
    return base::Wrap("create settings store directory", st.error());
  }
  std::string data;
  try {
    data = base::DumpIndented(base::OrderedJSON{{"proxyMode", NormalizeProxyMode(mode)}});
  } catch (const std::exception& e) {
    return base::Error(std::string("encode settings store: ") + e.what());
  }
  if (auto st = writePrivateFile(storePath_, data); !st.ok()) {
    return base::Wrap("write settings store", st.error());
  }
  return base::Ok();
}

std::unique_ptr<Service> NewService(std::string_view appName) {
  return NewServiceWithPath(defaultStorePath(appName));
}

std::unique_ptr<Service> NewServiceWithPath(std::string path) {
  return std::make_unique<Service>(std::move(path));
}

}  // namespace zantrivola::settings
