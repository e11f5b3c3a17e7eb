/*
 * Renders JSON as compact or two-space indented text with non-ASCII kept as UTF-8; invalid UTF-8
 * in strings is replaced rather than thrown.
 */
#include "base/json.h"

namespace zantrivola::base {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string DumpCompact(const OrderedJSON& value) { return value.dump(-1, ' ', false, kReplace); }
std::string DumpCompact(const JSON& value) { return value.dump(-1, ' ', false, kReplace); }
std::string DumpIndented(const OrderedJSON& value) { return value.dump(2, ' ', false, kReplace); }
std::string DumpIndented(const JSON& value) { return value.dump(2, ' ', false, kReplace); }

}  // namespace zantrivola::base
