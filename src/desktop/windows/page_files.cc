/*
 * Maps a request path onto the build-time table of page files. The query and fragment are
 * stripped, and "" or "/" become "/index.html". Names without a leading slash, or with "..", "//"
 * or a backslash, are refused. What remains must match a table entry exactly.
 */
#include "desktop/windows/page_files.h"

#include "desktop/mime_types.h"

namespace zantrivola::desktop {

// Generated at build time from the page's files.
extern const EmbeddedFile kPageFiles[];

std::optional<PageFile> FindPageFile(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string name(path);
  if (name.empty() || name == "/") name = "/index.html";
  if (name.front() != '/' || name.find("..") != std::string::npos ||
      name.find("//") != std::string::npos || name.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  // Linear scan up to the null-path entry; the returned view points into the static table.
  for (const EmbeddedFile* f = kPageFiles; f->path != nullptr; ++f) {
    if (name == f->path) {
      return PageFile{{reinterpret_cast<const char*>(f->data), f->size}, MimeTypeFor(name)};
    }
  }
  return std::nullopt;
}

}  // namespace zantrivola::desktop
