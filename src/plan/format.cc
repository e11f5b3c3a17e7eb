/*
 * Reads loosely typed plan fields from a JSON object and turns them into display text. scalarText
 * is the common base and takes a string, a number's own text or a boolean alike. The typed readers
 * (stringAt, intAt, optionalBool, priceAt) sit on it through valueAt, which gives null for a
 * missing or non-object input. The formatters produce price, transfer, device-limit, tag and
 * description texts, with fixed placeholders for absent or unreadable fields. planTags compares
 * against those same placeholders to keep them out of the tags.
 */
#include "plan/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "redact/redact.h"
#include "base/text.h"

namespace zantrivola::plan {

namespace {

constexpr size_t kDescriptionRunes = 96;

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// 9.2233720368547758e18 is 2^63. Clamping keeps the cast in range, since converting a larger
// double to int64_t is undefined.
int64_t roundToInt64(double v) {
  double r = std::round(v);  // half away from zero
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

const Value* valueAt(const Value* object, std::initializer_list<std::string_view> keys) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->FindFirst(keys);
}

std::string removeAll(std::string_view s, std::string_view what) {
  return base::ReplaceAll(s, what, "");
}

std::string trimLeftSet(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size() && set.find(s[i]) != std::string_view::npos) ++i;
  return std::string(s.substr(i));
}

}  // namespace

// Numbers keep their original text, so "1.50" stays "1.50" rather than passing through a double.
std::optional<std::string> scalarText(const Value* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case api::json::Kind::kString:
      return value->str();
    case api::json::Kind::kNumber:
      return std::string(value->number_text());
    case api::json::Kind::kBool:
      return std::string(value->boolean() ? "true" : "false");
    default:
      return std::nullopt;
  }
}

std::string stringAt(const Value* object, std::initializer_list<std::string_view> keys) {
  auto text = scalarText(valueAt(object, keys));
  return text ? base::TrimSpace(*text) : std::string();
}

// Returns −1 for an absent, null, blank or non-numeric value. Otherwise the value is rounded half
// away from zero, so "2.5" gives 3 and "−2.5" gives −3.
int64_t intAtValue(const Value* value) {
  auto text = scalarText(value);
  if (!text) return -1;
  std::string t = base::TrimSpace(*text);
  if (t.empty() || equalFoldASCII(t, "null")) return -1;
  auto v = base::ParseDecimal(t);
  if (!v) return -1;
  return roundToInt64(*v);
}

// Folds every negative, including the −1 of a missing field, into 0.
int64_t intAt(const Value* object, std::initializer_list<std::string_view> keys) {
  int64_t v = intAtValue(valueAt(object, keys));
  return v < 0 ? 0 : v;
}

// Accepts a JSON boolean, a number that ParseInt64 reads (nonzero is true), or the strings
// true/false, yes/no and 1/0 in any case. Anything else is treated as absent.
std::optional<bool> optionalBool(const Value* object, std::string_view key) {
  const Value* v = valueAt(object, {key});
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->boolean();
  if (v->is_number()) {
    auto n = base::ParseInt64(v->number_text());
    if (!n) return std::nullopt;
    return *n != 0;
  }
  if (v->is_string()) {
    std::string t = base::ToLowerASCII(base::TrimSpace(v->str()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return std::nullopt;
}

// Only an explicit false changes the result. With def true, any key set to false gives false; with
// def false, a true key still leaves false.
bool boolDefault(const Value* object, bool def, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto b = optionalBool(object, key);
    if (b && !*b) return false;
  }
  return def;
}

std::vector<std::string> stringListAt(const Value* object, std::string_view key) {
  std::vector<std::string> out;
  const Value* list = valueAt(object, {key});
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->items()) {
    auto text = scalarText(&item);
    if (!text) continue;
    std::string t = base::TrimSpace(*text);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Trims before comparing, so " a" and "a" are one entry, and the first occurrence keeps its place.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& text : texts) {
    std::string t = base::TrimSpace(text);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Strips thousands commas and a leading yuan sign in either form. Amounts of 100 or more, and
// whole numbers without a point, are read as cents. So "1,200" gives 12, "5" gives 0.05 and "12.5"
// stays 12.5; zero stays 0 and negatives are refused.
std::optional<double> parsePrice(const Value* value) {
  auto text = scalarText(value);
  if (!text) return std::nullopt;
  std::string t = base::TrimSpace(removeAll(*text, ","));
  for (std::string_view sign : {"\u00A5", "\uFFE5"}) {
    if (t.rfind(sign, 0) == 0) t = t.substr(sign.size());
  }
  t = base::TrimSpace(t);
  if (t.empty() || equalFoldASCII(t, "null")) return std::nullopt;
  auto v = base::ParseDecimal(t);
  if (!v || *v < 0) return std::nullopt;
  // Xboard sends yuan × 100 as a float, so ¥0.57 arrives as 56.99999999999999: a value whose
  // digits are noise beyond twelve significant ones is read as the number it stands for.
  if (char clean[32];
      std::snprintf(clean, sizeof clean, "%.12g", *v) > 0 && std::strtod(clean, nullptr) != *v) {
    // In the 56.99999999999999 case t becomes "57", and the no-point rule below then turns it into
    // 0.57.
    t = clean;
    v = std::strtod(clean, nullptr);
  }
  double price = *v;
  if (price >= 100) {
    price = std::round(price) / 100;
  } else if (price > 0 && t.find('.') == std::string::npos) {
    price = price / 100;
  }
  return price;
}

std::optional<double> priceAt(const Value* object, std::initializer_list<std::string_view> keys) {
  const Value* v = valueAt(object, keys);
  if (v == nullptr) return std::nullopt;
  return parsePrice(v);
}

// For example "half_year_price" becomes "halfYearPrice"; the first part keeps its case.
std::string camelPriceKey(std::string_view key) {
  std::string out;
  bool first = true;
  for (auto part : base::Split(key, "_")) {
    std::string p(part);
    if (!first && !p.empty())
      p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    out += p;
    first = false;
  }
  return out;
}

// Periods are tried in the table's fixed order, and the first with a readable price wins. Each
// period is looked up under its snake_case key and then its camelCase key.
std::optional<PeriodPrice> selectedPlanPrice(const Value* object) {
  struct Period {
    const char* key;
    const char* suffix;
    const char* label;
  };
  static const Period kPeriods[] = {
      {"month_price", " / 月", "月付"},         {"quarter_price", " / 季", "季付"},
      {"half_year_price", " / 半年", "半年付"}, {"year_price", " / 年", "年付"},
      {"onetime_price", "", "一次性"},
  };
  for (const auto& p : kPeriods) {
    std::string camel = camelPriceKey(p.key);
    if (auto price = priceAt(object, {p.key, camel})) return PeriodPrice{p.label, p.suffix, *price};
  }
  return std::nullopt;
}

std::string formatNumber(double x) {
  double r = std::round(x * 100) / 100;
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%.2f", r);
  std::string s(buf, len > 0 ? static_cast<size_t>(len) : 0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

std::string formatPrice(double yuan) { return "\u00A5" + formatNumber(yuan); }

// A case-insensitive substring test, so "100GB" and "1 tb" both count.
bool containsUnit(std::string_view text) {
  std::string lower = base::ToLowerASCII(text);
  return lower.find("gb") != std::string::npos || lower.find("tb") != std::string::npos ||
         lower.find("mb") != std::string::npos;
}

std::string ensureMonthlyTransfer(std::string_view text) {
  // Collapse runs of white space the way a field split and join would.
  std::string out;
  size_t i = 0;
  bool pendingSpace = false;
  while (i < text.size()) {
    size_t size = 1;
    char32_t c = base::DecodeRune(text, i, size);
    // An invalid byte decodes to U+FFFD with size 1 and is copied as is rather than treated as
    // space.
    if (base::IsUnicodeSpace(c) && !(c == 0xFFFD && size == 1)) {
      // Leading white space never reaches out, and trailing white space is dropped because no
      // later character emits it.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  // A text with any '/' is taken to name its own period.
  if (out.find('/') == std::string::npos) out += " / 月";
  return out;
}

std::string formatTransfer(const Value* value) {
  auto text = scalarText(value);
  if (!text) return kSeePurchasePage;
  std::string t = base::TrimSpace(*text);
  if (t.empty() || equalFoldASCII(t, "null")) return kSeePurchasePage;
  if (containsUnit(t)) return ensureMonthlyTransfer(t);
  auto v = base::ParseDecimal(removeAll(t, ","));
  if (!v || *v <= 0) return kSeePurchasePage;
  // Values of 1048576 or more are taken as bytes and turned into GB, so 107374182400 gives 100 GB.
  // Smaller values are already GB, so 2048 prints as 2 TB per month.
  double gb = *v >= 1048576 ? *v / 1073741824.0 : *v;
  if (gb >= 1024) return formatNumber(gb / 1024) + " TB / 月";
  return formatNumber(gb) + " GB / 月";
}

// −1 from intAtValue selects the see-rules placeholder, 0 the unlimited text, and a positive count
// the number of devices.
std::string formatDeviceLimit(const Value* value) {
  int64_t n = intAtValue(value);
  if (n < 0) return kSeePlanRules;
  if (n == 0) return "不限设备数";
  return std::to_string(n) + " 台设备";
}

// Appends to the object's own tags in a fixed order and skips the default group and the
// placeholders. A generic tag stands in when none remain, and uniqueNonEmpty drops repeats.
std::vector<std::string> planTags(const Value* object, const std::string& group,
                                  const std::string& transfer, const std::string& device,
                                  const std::string& resetPrice) {
  std::vector<std::string> tags = stringListAt(object, "tags");
  if (!group.empty() && group != kGroupDefault) tags.push_back(group);
  if (!transfer.empty() && transfer != kSeePurchasePage) tags.push_back(transfer);
  if (!device.empty() && device != kSeePlanRules) tags.push_back(device);
  if (!resetPrice.empty() && resetPrice != kSeePurchasePage)
    tags.push_back("流量重置包 " + resetPrice);
  if (int64_t speed = intAt(object, {"speed_limit", "speedLimit"}); speed > 0) {
    tags.emplace_back("限速 " + std::to_string(speed) + " Mbps");
  }
  if (auto renew = optionalBool(object, "renew"))
    tags.emplace_back(*renew ? "支持续费" : "不可续费");
  if (tags.empty()) tags.emplace_back("套餐以官网购买页为准");
  return uniqueNonEmpty(tags);
}

// Each line of the redacted text loses leading markdown markers and surrounding space, and
// non-empty lines are joined with a middle dot. For example "# Fast\n- 100GB" becomes "Fast ·
// 100GB". Beyond 96 runes the text is cut there and "..." is appended.
std::string cleanDescription(std::string_view text) {
  std::string redacted = redact::sanitizePlanText(text);
  std::string joined;
  for (auto line : base::Split(redacted, "\n")) {
    std::string t = base::TrimSpace(trimLeftSet(base::TrimSpace(line), "#-*`> "));
    if (t.empty()) continue;
    if (!joined.empty()) joined += " \u00B7 ";
    joined += t;
  }
  if (base::RuneCount(joined) > kDescriptionRunes) {
    joined = std::string(base::TruncateRunes(joined, kDescriptionRunes)) + "...";
  }
  return joined;
}

}  // namespace zantrivola::plan
