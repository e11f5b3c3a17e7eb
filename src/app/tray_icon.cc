/*
 * Puts a tray::Tray behind App's TrayIcon seam; the adapter owns the tray and forwards each call
 * to it unchanged.
 */
#include "app/tray_icon.h"

#include <utility>

#include "tray/tray.h"

namespace zantrivola::app {
namespace {

class TrayAdapter final : public TrayIcon {
 public:
  explicit TrayAdapter(std::unique_ptr<tray::Tray> tray) : tray_(std::move(tray)) {}
  base::Status Start() override { return tray_->Start(); }
  void Stop() override { tray_->Stop(); }
  void ShowStatus(const std::string& tooltip, const std::string& menuLine) override {
    tray_->SetStatus(tooltip, menuLine);
  }

 private:
  std::unique_ptr<tray::Tray> tray_;
};

}  // namespace

TrayFactory NewTrayFactory(std::string iconBytes) {
  // The icon bytes are moved into the lambda once, so every call builds a fresh tray from the same
  // bytes; a failed tray::Tray::New passes its error on and no adapter is made.
  return
      [icon = std::move(iconBytes)](TrayCallbacks cb) -> base::Result<std::unique_ptr<TrayIcon>> {
        auto made = tray::Tray::New(icon, appmeta::Current().Name, std::move(cb));
        if (!made.ok()) return made.error();
        return std::unique_ptr<TrayIcon>(std::make_unique<TrayAdapter>(std::move(*made)));
      };
}

}  // namespace zantrivola::app
