// Owner-only files and folders.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace zantrivola::base {

// Creates `dir` and its missing parents with mode 0700; existing folders are left as they are.
Status MkdirAllPrivate(const std::filesystem::path& dir);

// Writes in place, creating or truncating, readable and writable by the owner only; a file
// made earlier with wider permissions is narrowed first. Errors read "open|write|close PATH: why".
Status WritePrivateFile(const std::string& path, const std::string& data);

// Replaces `path` whole or not at all: writes a temporary file beside it (owner-only from its
// creation), flushes it to disk and renames it over the old one, so a crash or a full disk
// leaves the earlier contents. For files whose loss costs the user (session, settings).
// Errors read "create|write|sync|rename PATH: why"; no temporary file is left behind.
Status ReplacePrivateFile(const std::string& path, const std::string& data);

// Reads a whole file. A missing file is an error of kind kNotFound.
Result<std::string> ReadWholeFile(const std::string& path);

// "WHAT: strerror(err)", of kind kNotFound for ENOENT.
Error ErrnoError(const std::string& what, int err);

// The system's text for an errno value. Unlike strerror, safe on any thread.
std::string ErrnoText(int err);

}  // namespace zantrivola::base
