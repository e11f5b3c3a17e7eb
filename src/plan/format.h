// Readers and display texts for the panel's plan objects. Separate from the service so each
// rule can be exercised on its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_view.h"

namespace zantrivola::plan {

using api::json::Value;

// Texts shown where the panel leaves a plan's field out; the tags leave them out again.
inline constexpr const char* kSeePurchasePage = "以购买页为准";
inline constexpr const char* kSeePlanRules = "以套餐规则为准";
inline constexpr const char* kGroupDefault = "以套餐权限为准";
inline constexpr const char* kDescriptionDefault = "套餐详情以官网购买页为准";

// --- lenient readers; a null Value* means "absent" ---

// A string unchanged, a number as its exact payload text, a boolean as "true"/"false";
// nullopt for null, objects, lists and absent values.
std::optional<std::string> scalarText(const Value* value);
// scalarText of the first present key, trimmed; empty otherwise.
std::string stringAt(const Value* object, std::initializer_list<std::string_view> keys);
// The value read as a decimal number and rounded half away from zero; -1 when missing,
// blank, "null" or not a number.
int64_t intAtValue(const Value* value);
// intAtValue of the first present key, with negative results as 0.
int64_t intAt(const Value* object, std::initializer_list<std::string_view> keys);
// A boolean, an integer number (0 false, else true) or "true/1/yes" / "false/0/no";
// nullopt when missing or unreadable.
std::optional<bool> optionalBool(const Value* object, std::string_view key);
// False as soon as one present key reads false; otherwise `def`.
bool boolDefault(const Value* object, bool def, std::initializer_list<std::string_view> keys);
// The trimmed non-empty scalar texts of a list member; empty for anything else.
std::vector<std::string> stringListAt(const Value* object, std::string_view key);
// Trimmed, without empty texts and repeats, in order of first appearance.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& texts);

// --- prices ---

// A price in cents or yuan read from the panel; nullopt when absent, blank, negative or
// not a number. Values of 100 or more are cents; smaller ones are cents only without ".".
std::optional<double> parsePrice(const Value* value);
// parsePrice of the first present key.
std::optional<double> priceAt(const Value* object, std::initializer_list<std::string_view> keys);
// "month_price" -> "monthPrice".
std::string camelPriceKey(std::string_view key);

// The first billing period with a price.
struct PeriodPrice {
  std::string label;   // "月付", ...
  std::string suffix;  // " / 月", ... ("" for one-time)
  double yuan = 0;
};
std::optional<PeriodPrice> selectedPlanPrice(const Value* object);

// Rounded to cents, without trailing zeros: 15 -> "15", 1.5 -> "1.5".
std::string formatNumber(double x);
// "¥" + formatNumber.
std::string formatPrice(double yuan);

// --- other texts ---

// "100 GB / 月", "1.5 TB / 月", a unit text as given with " / 月", or "以购买页为准".
std::string formatTransfer(const Value* value);
// True when the text names GB, TB or MB in any case.
bool containsUnit(std::string_view text);
// White space collapsed, and " / 月" appended when the text has no "/".
std::string ensureMonthlyTransfer(std::string_view text);
// "不限设备数", "3 台设备" or "以套餐规则为准".
std::string formatDeviceLimit(const Value* value);
// The plan's tags, then its group, transfer, device, reset-price, speed and renewal tags;
// never empty.
std::vector<std::string> planTags(const Value* object, const std::string& group,
                                  const std::string& transfer, const std::string& device,
                                  const std::string& resetPrice);
// Redacted, Markdown line marks removed, lines joined by " · ", at most 96 characters + "...".
std::string cleanDescription(std::string_view text);

}  // namespace zantrivola::plan
