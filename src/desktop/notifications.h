// Desktop notifications over org.freedesktop.Notifications on the session bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zantrivola::desktop {

// Sends the program's notifications and reports their activation. Used on the GTK thread
// (the default main context) only.
class Notifier {
 public:
  // `onActivate` runs on the GTK thread when the user activates a notification sent here.
  explicit Notifier(std::function<void()> onActivate);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `sentence` under the product's name, as plain text (markup in it is shown, not
  // obeyed; bytes that are not UTF-8 become U+FFFD). Without a notification service nothing is
  // shown and one log line (the first time only) says why.
  void Notify(const std::string& sentence);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zantrivola::desktop
