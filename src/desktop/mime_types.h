// The MIME types the page's files are served with, shared by both hosts.
#pragma once

#include <string>
#include <string_view>

namespace zantrivola::desktop {

// The MIME type by file name extension; module scripts are "text/javascript".
std::string MimeTypeFor(std::string_view path);

}  // namespace zantrivola::desktop
