/*
 * Helpers shared by the subcommands: the uniform usage-error message and exit status, and reading
 * subscription content from a file or from stdin.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/files.h"
#include "cli/commands.h"

namespace zantrivola::cli {

int UsageError(IO& io, const std::string& problem, const char* usage) {
  io.err << "zantrivola-cli: " << problem << "\nusage: zantrivola-cli " << usage << "\n";
  return kExitUsage;
}

bool ReadContent(IO& io, const std::string& file, std::string& content) {
  if (file.empty() || file == "-") {
    // Reading stdin takes everything up to end of input and never reports failure; empty input
    // yields empty content.
    content.assign(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed but not at end of file; only then is
  // errno's text reported and false returned.
  if (!in && !in.eof()) {
    io.err << "read subscription file: " << file << ": " << base::ErrnoText(errno) << "\n";
    return false;
  }
  return true;
}

}  // namespace zantrivola::cli
