#include "auth/private_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zantrivola::testing {

namespace {

// Starts argv with stdin and stdout as given (-1: /dev/null); returns the pid or -1.
pid_t spawn(const std::vector<const char*>& argv, int stdinFd, int stdoutFd) {
  // Made before the fork: the child of a threaded process must not allocate before exec.
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(stdinFd >= 0 ? stdinFd : devnull, 0);
  ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
  ::dup2(devnull, 2);
  ::setpgid(0, 0);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Asks the Secret Service whether the "default" alias names a collection yet, on a private
// connection (never GIO's shared one, whose closing would end the test process).
bool defaultCollectionReady(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    owned = path != nullptr && std::string(path) != "/";
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

}  // namespace

PrivateKeyring::~PrivateKeyring() {
  StopKeyring();
  stop(bus_);
}

bool PrivateKeyring::Start(std::string* error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return *error = "pipe failed", false;
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, -1,
               out[1]);
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  if (bus_ < 0 || line.empty()) return *error = "dbus-daemon did not print its address", false;
  address_ = line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::unsetenv("DISPLAY");

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return *error = "pipe failed", false;
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   in[0], -1);
  ::close(in[0]);
  // An empty password line: the daemon then creates the "login" collection, unlocked, and
  // makes it the default one. (Bare end of input creates no collection at all.)
  if (::write(in[1], "\n", 1) != 1)
    return ::close(in[1]), *error = "cannot feed the keyring password", false;
  ::close(in[1]);

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (defaultCollectionReady(address_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return *error = "the Secret Service did not appear on the private bus", false;
}

void PrivateKeyring::StopKeyring() {
  FreezeKeyring(false);
  stop(keyring_);
}

void PrivateKeyring::FreezeKeyring(bool frozen) {
  if (keyring_ > 0) ::kill(keyring_, frozen ? SIGSTOP : SIGCONT);
}

}  // namespace zantrivola::testing
