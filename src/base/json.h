// JSON writing: records in field order (OrderedJSON), documents with sorted keys (JSON).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zantrivola::base {

// Records that cross to the page keep their members in declaration order.
using OrderedJSON = nlohmann::ordered_json;
// The core's configuration document sorts keys by byte order.
using JSON = nlohmann::json;

// Compact text; invalid UTF-8 in strings is replaced rather than throwing.
std::string DumpCompact(const OrderedJSON& value);
std::string DumpCompact(const JSON& value);
// Two-space indented text without a trailing newline; invalid UTF-8 replaced.
std::string DumpIndented(const OrderedJSON& value);
std::string DumpIndented(const JSON& value);

}  // namespace zantrivola::base
