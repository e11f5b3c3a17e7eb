// The page's files as the Windows host carries them: a table compiled into the executable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zantrivola::desktop {

// One carried file; the table ends with a null path.
struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-....js"
  const unsigned char* data;
  std::size_t size;
};

// One file found for a request: its bytes (static, never freed) and its MIME type.
struct PageFile {
  std::string_view data;
  std::string mime;
};

// The file at a URL path ("/" and "" mean "/index.html"; a query or fragment is ignored), or
// nothing for an unknown path or one that tries to leave the page's folder.
std::optional<PageFile> FindPageFile(std::string_view path);

}  // namespace zantrivola::desktop
