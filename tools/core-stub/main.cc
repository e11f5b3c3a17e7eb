// core-stub: answers the proxy core's command lines ("check -c FILE", "run -c FILE", "version")
// and misbehaves on demand, as told by ZANTRIVOLA_STUB_* variables (see README.md). It has no
// protocol code: it only reads the configuration file to prove it can.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// The per-command variable (ZANTRIVOLA_STUB_CHECK_EXIT), else the shared one
// (ZANTRIVOLA_STUB_EXIT).
std::string Setting(const std::string& command, const std::string& key) {
  std::string specific = Env("ZANTRIVOLA_STUB_" + command + "_" + key);
  return !specific.empty() ? specific : Env("ZANTRIVOLA_STUB_" + key);
}

long Number(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return fallback;
  return v;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// "\n" in the variable separates lines; each printed line ends with a newline.
void PrintLines(int fd, const std::string& text) {
  if (text.empty()) return;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find("\\n", start);
    out += text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 2;
  }
  WriteAll(fd, out);
}

std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends {"argv":[...],"cwd":"..."} as one line.
void Record(const std::string& path, int argc, char** argv) {
  if (path.empty()) return;
  std::string line = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) line += (i ? "," : "") + JSONString(argv[i]);
  char cwd[4096];
  line += "],\"cwd\":" + JSONString(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "}\n";
  std::ofstream(path, std::ios::app) << line;
}

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

int Usage() {
  WriteAll(2, "usage: core-stub (check|run) -c FILE | version\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
  Record(Env("ZANTRIVOLA_STUB_RECORD"), argc, argv);
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "version") {
    WriteAll(1, "sing-box version 0.0.0-stub\n");
    return 0;
  }
  if (command != "check" && command != "run") return Usage();
  if (argc != 4 || std::string(argv[2]) != "-c") return Usage();

  std::string key = command == "check" ? "CHECK" : "RUN";
  // Like the real core, an unreadable configuration is refused before anything else.
  if (!std::ifstream(argv[3]).good()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stub has one thread
    WriteAll(2, std::string("FATAL[0000] read config at ") + argv[3] + ": " + std::strerror(errno) +
                    "\n");
    return 1;
  }

  PrintLines(1, Setting(key, "STDOUT"));
  PrintLines(2, Setting(key, "STDERR"));
  if (long n = Number(Setting(key, "LONG_LINE"), 0); n > 0) {
    WriteAll(1, std::string(static_cast<size_t>(n), 'x') + "\n");
  }
  if (std::string flood = Setting(key, "FLOOD"); !flood.empty()) {
    long lines = flood == "forever" ? -1 : Number(flood, 0);
    const std::string line = "INFO[0000] flood line to fill the pipe\n";
    for (long i = 0; lines < 0 || i < lines; ++i) WriteAll(i % 2 ? 2 : 1, line);
  }
  int code = static_cast<int>(Number(Setting(key, "EXIT"), 0));
  long after = Number(Setting(key, "EXIT_AFTER_MS"), -1);
  const bool hang = Setting(key, "HANG") == "1";
  // A core that stays up says so once its start is complete, as the real one does; one that
  // exits at once never gets that far.
  if (command == "run" && (hang || after >= 0 || Setting(key, "EXIT").empty())) {
    if (std::string started = Setting(key, "STARTED_AFTER_MS"); started != "never") {
      ::usleep(static_cast<useconds_t>(Number(started, 0)) * 1000);
      WriteAll(2, "INFO[0000] sing-box started (0.00s)\n");
    }
  }
  if (hang) SleepForever();

  if (after >= 0) {
    ::usleep(static_cast<useconds_t>(after) * 1000);
    return code;
  }
  // A running core stays up until it is killed, unless told to exit with a code.
  if (command == "run" && Setting(key, "EXIT").empty()) SleepForever();
  return code;
}
