// A private D-Bus session bus with GNOME Keyring's Secret Service on it, started and stopped by
// the test, so the keyring path of the session store runs for real without touching the user's.
#pragma once

#include <sys/types.h>

#include <string>

namespace zantrivola::testing {

// Owns a dbus-daemon and a gnome-keyring-daemon (secrets component, unlocked with an empty
// password). Start() points DBUS_SESSION_BUS_ADDRESS at the bus; the destructor stops both.
// Needs HOME and XDG_RUNTIME_DIR set to private folders (SandboxTest does that).
class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts both daemons and waits until the Secret Service name is owned; false with `error`
  // set when that fails within 10 s.
  bool Start(std::string* error);
  // Stops the keyring only; the bus stays, so the Secret Service name has no owner.
  void StopKeyring();
  // Freezes (true) or thaws (false) the keyring: it keeps its bus name but stops answering.
  void FreezeKeyring(bool frozen);
  const std::string& address() const { return address_; }

 private:
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  std::string address_;
};

}  // namespace zantrivola::testing
