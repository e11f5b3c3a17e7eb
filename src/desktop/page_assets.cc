#include "desktop/page_assets.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

extern "C" GResource* zantrivola_page_get_resource(void);
extern "C" void zantrivola_page_register_resource(void);

namespace zantrivola::desktop {

std::string_view PageAsset::data() const {
  gsize size = 0;
  const void* p = g_bytes_get_data(bytes_, &size);
  return {static_cast<const char*>(p), size};
}

std::string MimeTypeFor(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<PageAsset> FindPageAsset(std::string_view path) {
  std::string name(path);
  if (name.empty() || name == "/") name = "/index.html";
  if (name.front() != '/' || name.find("..") != std::string::npos ||
      name.find("//") != std::string::npos) {
    return std::nullopt;
  }
  // The generated code builds the resource when it is first registered.
  static const bool registered = (zantrivola_page_register_resource(), true);
  (void)registered;
  GBytes* bytes = g_resource_lookup_data(zantrivola_page_get_resource(),
                                         ("/zantrivola/page" + name).c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  return PageAsset(bytes, MimeTypeFor(name));
}

}  // namespace zantrivola::desktop
