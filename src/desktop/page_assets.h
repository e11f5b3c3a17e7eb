// The page's files, carried inside the executable.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop/mime_types.h"

namespace zantrivola::desktop {

// One embedded file: its bytes (a reference owned by this object) and its MIME type.
class PageAsset {
 public:
  PageAsset(GBytes* bytes, std::string mime) : bytes_(bytes), mime_(std::move(mime)) {}
  ~PageAsset() {
    if (bytes_ != nullptr) g_bytes_unref(bytes_);
  }
  PageAsset(PageAsset&& o) noexcept : bytes_(o.bytes_), mime_(std::move(o.mime_)) {
    o.bytes_ = nullptr;
  }
  PageAsset(const PageAsset&) = delete;
  PageAsset& operator=(const PageAsset&) = delete;
  PageAsset& operator=(PageAsset&&) = delete;

  GBytes* bytes() const { return bytes_; }
  std::string_view data() const;
  const std::string& mime() const { return mime_; }

 private:
  GBytes* bytes_;
  std::string mime_;
};

// The file at a URL path ("/" means "/index.html"), or nothing.
std::optional<PageAsset> FindPageAsset(std::string_view path);

}  // namespace zantrivola::desktop
