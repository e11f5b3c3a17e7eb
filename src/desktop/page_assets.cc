/*
 * Finds the page's files in a GResource compiled into the program by URL path, and returns the
 * found bytes together with the MIME type chosen from the path's extension.
 */
#include "desktop/page_assets.h"

#include <gio/gio.h>

extern "C" GResource* zantrivola_page_get_resource(void);
extern "C" void zantrivola_page_register_resource(void);

namespace zantrivola::desktop {

// The view points into the GBytes and is valid only while this PageAsset holds its reference.
std::string_view PageAsset::data() const {
  gsize size = 0;
  const void* p = g_bytes_get_data(bytes_, &size);
  return {static_cast<const char*>(p), size};
}

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  std::string name(path);
  if (name.empty() || name == "/") name = "/index.html";
  // Only absolute paths without ".." or "//" are looked up, so every name stays under
  // "/zantrivola/page".
  if (name.front() != '/' || name.find("..") != std::string::npos ||
      name.find("//") != std::string::npos) {
    return std::nullopt;
  }
  // The generated code builds the resource when it is first registered.
  static const bool registered = (zantrivola_page_register_resource(), true);
  (void)registered;
  GBytes* bytes =
      g_resource_lookup_data(zantrivola_page_get_resource(), ("/zantrivola/page" + name).c_str(),
                             G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  // A missing file gives nothing; the lookup's error is discarded because nullptr was passed for
  // it.
  if (bytes == nullptr) return std::nullopt;
  return PageAsset(bytes, MimeTypeFor(name));
}

}  // namespace zantrivola::desktop
