// Start at login on Linux: an XDG autostart entry in $XDG_CONFIG_HOME/autostart/.
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/system.h"

namespace zantrivola::platform {
namespace {

std::filesystem::path EntryPath(std::string_view appName) {
  // The autostart folder sits beside the program's own in the user's configuration folder.
  return std::filesystem::path(DataDir("autostart")) / (std::string(appName) + ".desktop");
}

// One argument of the Exec key: quoted, with the characters the desktop entry format reserves
// inside quotes escaped, then the backslashes escaped again for the string value, so a path
// with spaces, quotes or "$" reaches the program as it is and never becomes a second argument.
std::string ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";  // field codes start with "%"
    } else {
      out += c;
    }
  }
  return out;
}

// What the entry should start for the running program at `executable` (as /proc/self/exe
// reads it). After a package upgrade the running file is gone and the link reads
// "PATH (deleted)": the installed program is the new file at PATH. The bare command name is
// written when PATH finds that same program (or, the file gone, any program of that name), so
// the entry follows the package wherever it puts the program.
base::Result<std::string> CommandToStart(const std::string& executable) {
  constexpr std::string_view kDeleted = " (deleted)";
  const bool deleted = executable.ends_with(kDeleted);
  const std::filesystem::path path =
      deleted ? executable.substr(0, executable.size() - kDeleted.size()) : executable;
  const std::string name = path.filename().string();
  std::error_code ec;
  const std::filesystem::path installed = std::filesystem::canonical(path, ec);
  const bool present = !ec && LookPath(installed.string()).has_value();
  if (auto onPath = LookPath(name)) {
    std::error_code ec2;
    if (present ? std::filesystem::canonical(*onPath, ec2) == installed : deleted) return name;
  }
  if (present || !deleted) return path.string();
  return base::Error("autostart entry: the program file " + path.string() + " was removed and " +
                     name + " is not on PATH");
}

}  // namespace

bool AutostartEnabled(std::string_view appName) {
  auto text = base::ReadWholeFile(EntryPath(appName).string());
  if (!text.ok()) return false;
  // An entry the user switched off in the desktop's own settings counts as off.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string line = base::TrimSpace(rest.substr(0, end));
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

base::Status SetAutostart(std::string_view appName, bool on, const std::string& executable) {
  const std::filesystem::path path = EntryPath(appName);
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return base::Error("remove autostart entry: " + ec.message());
    return base::Ok();
  }
  if (executable.empty() || executable.find('\n') != std::string::npos) {
    return base::Error("autostart entry: unusable executable path");
  }
  auto command = CommandToStart(executable);
  if (!command.ok()) return command.error();
  if (auto st = base::MkdirAllPrivate(path.parent_path()); !st.ok()) {
    return base::Wrap("create autostart folder", st.error());
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=zantrivola VPN\n"
      "Exec=" +
      ExecArgument(*command) + " " + std::string(kHiddenArgument) +
      "\n"
      "Icon=zantrivola\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (auto st = base::ReplacePrivateFile(path.string(), entry); !st.ok()) {
    return base::Wrap("write autostart entry", st.error());
  }
  return base::Ok();
}

}  // namespace zantrivola::platform
