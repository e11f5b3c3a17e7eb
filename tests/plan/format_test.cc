// The display rules of store plans, one table per rule.
#include <gtest/gtest.h>

#include "api/json_view.h"
#include "plan/format.h"

namespace zantrivola::plan {
namespace {

// Parses `{"v": <value>}` and keeps the document alive; value() is null for "<absent>".
class Member {
 public:
  // "<absent>" leaves doc_ empty, so value() returns null and the code under test sees a missing
  // member rather than JSON null. The value text goes into the object unchanged, so a JSON string
  // case must carry its own quotes, as in "\"abc\"". A parse failure records a test failure and
  // also leaves doc_ empty.
  explicit Member(const std::string& value) {
    if (value != "<absent>") {
      auto doc = api::json::Parse("{\"v\": " + value + "}");
      EXPECT_TRUE(doc.ok()) << value;
      if (doc.ok()) doc_ = std::move(*doc);
    }
  }
  // The pointer leads into doc_'s tree and is valid only while this Member lives. It is null both
  // for "<absent>" and after a failed parse.
  const api::json::Value* value() const { return doc_ ? doc_->root().Find("v") : nullptr; }

 private:
  std::optional<api::json::Document> doc_;
};

// Returned by value. Callers take &doc.root() and must keep doc alive for as long as they use that
// pointer.
api::json::Document Object(const std::string& text) {
  auto doc = api::json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return std::move(*doc);
}

// Whole numbers are hundredths of a yuan: 1500 gives 15, 99 gives 0.99, 1e3 gives 10. A value
// within float noise of a whole number, such as 56.99999999999999, counts as that whole number of
// hundredths (0.57). A literal 9.9, 0.5 or 57.0 stays in yuan. One ¥ or ￥ sign, two signs side by
// side, a space after the sign, and thousands commas are accepted. "¥ ￥1500", with a space between
// the two signs, is rejected. Negative values, null, "NULL", empty or non-numeric text, bools,
// objects, NaN and Inf all give nullopt.
TEST(PlanFormat, ParsePrice) {
  struct Case {
    const char* value;
    std::optional<double> yuan;
  };
  const Case cases[] = {
      {"1500", 15},
      {"99", 0.99},
      {"9.9", 9.9},
      {"\"199.00\"", 1.99},
      {"0", 0},
      {"-100", std::nullopt},
      {"\"¥1,500\"", 15},
      {"\"￥ 2,000\"", 20},
      {"\"¥￥1500\"", 15},
      {"\"¥ ￥1500\"", std::nullopt},
      {"null", std::nullopt},
      {"\"NULL\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"\"NaN\"", std::nullopt},
      {"\"Inf\"", std::nullopt},
      {"1e3", 10},
      {"150.5", 1.51},
      {"\"50\"", 0.5},
      // Xboard's yuan × 100 as a float: the noise goes before the cents rule decides.
      {"56.99999999999999", 0.57},
      {"1998.9999999999998", 19.99},
      {"57.00000000000001", 0.57},
      {"\"56.99999999999999\"", 0.57},
      {"57.0", 57},
      {"0.5", 0.5},
  };
  for (const auto& c : cases) {
    Member m(c.value);
    auto got = parsePrice(m.value());
    // Presence is asserted first, so *c.yuan below is dereferenced only when both optionals hold a
    // value.
    ASSERT_EQ(got.has_value(), c.yuan.has_value()) << c.value;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.yuan) << c.value;
    }
  }
}

// Periods are tried in the order month, quarter, half year, year, with one-time last and no
// suffix. A period is skipped when its price is null or negative, but 0 is kept. For each period
// the snake_case key is checked first and its camelCase form only when that key is absent.
TEST(PlanFormat, SelectedPeriodAndPriceText) {
  struct Case {
    const char* plan;
    const char* price;  // formatPrice + suffix, or "" when none
    const char* label;
  };
  const Case cases[] = {
      {R"({"month_price": 1500})", "¥15 / 月", "月付"},
      {R"({"month_price": null, "quarter_price": 4500})", "¥45 / 季", "季付"},
      {R"({"halfYearPrice": 8000})", "¥80 / 半年", "半年付"},
      {R"({"year_price": "12,000"})", "¥120 / 年", "年付"},
      {R"({"onetime_price": 9900})", "¥99", "一次性"},
      {R"({"month_price": 0})", "¥0 / 月", "月付"},
      {R"({"month_price": -1, "year_price": 10000})", "¥100 / 年", "年付"},
      // The snake-case key is present (null), so its camel-case form is not consulted.
      {R"({"month_price": null, "monthPrice": 1000, "year_price": 3000})", "¥30 / 年", "年付"},
      {R"({"name": "x"})", "", ""},
  };
  for (const auto& c : cases) {
    auto doc = Object(c.plan);
    auto got = selectedPlanPrice(&doc.root());
    // An empty expected price means no period may be found, and the label is then not checked.
    if (*c.price == 0) {
      EXPECT_FALSE(got.has_value()) << c.plan;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.plan;
    // The suffix carries its own leading " / ", so "¥15" plus " / 月" gives "¥15 / 月". For a
    // one-time price the suffix is empty.
    EXPECT_EQ(formatPrice(got->yuan) + got->suffix, c.price) << c.plan;
    EXPECT_EQ(got->label, c.label) << c.plan;
  }
}

// At most two decimals are kept, trailing zeros are dropped, and 0.001 prints as "0". The 1.005,
// 1.255 and 2.675 rows fix how values near a half are rounded, so any change to rounding must keep
// them passing.
TEST(PlanFormat, NumbersAndCamelKeys) {
  struct Case {
    double x;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{{15, "15"},
                                                   {1.5, "1.5"},
                                                   {0.99, "0.99"},
                                                   {0, "0"},
                                                   {100, "100"},
                                                   {1.005, "1"},
                                                   {2.675, "2.68"},
                                                   {1.255, "1.25"},
                                                   {0.001, "0"}}) {
    EXPECT_EQ(formatNumber(c.x), c.want) << c.x;
  }
  EXPECT_EQ(formatPrice(12.5), "¥12.5");
  // This conversion gives the camelCase fallback key that selectedPlanPrice consults.
  EXPECT_EQ(camelPriceKey("half_year_price"), "halfYearPrice");
  EXPECT_EQ(camelPriceKey("month_price"), "monthPrice");
}

// Plain numbers are GB per month and switch to TB from 1024 (1536 gives 1.5 TB). Very large
// numbers are read as bytes: 107374182400 is 100 × 1024³, so 100 GB, and 1048576 rounds down to 0
// GB. Text is trimmed, commas are stripped and runs of spaces are collapsed. " / 月" is added only
// when no " / " period is already present. Zero, negative, null, "Null", words, arrays and an
// absent member all give the fallback text.
TEST(PlanFormat, Transfer) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"100", "100 GB / 月"},         {"1024", "1 TB / 月"},
      {"1536", "1.5 TB / 月"},        {"107374182400", "100 GB / 月"},
      {"1048576", "0 GB / 月"},       {"\"1,000\"", "1000 GB / 月"},
      {"\"200  GB\"", "200 GB / 月"}, {"\" 1 tb / 季 \"", "1 tb / 季"},
      {"\"500mb\"", "500mb / 月"},    {"0", "以购买页为准"},
      {"-5", "以购买页为准"},         {"null", "以购买页为准"},
      {"\"Null\"", "以购买页为准"},   {"\"lots\"", "以购买页为准"},
      {"<absent>", "以购买页为准"},   {"[1]", "以购买页为准"},
      {"2.5", "2.5 GB / 月"},
  };
  for (const auto& c : cases) {
    Member m(c.value);
    EXPECT_EQ(formatTransfer(m.value()), c.want) << c.value;
  }
}

// Rounding to the nearest whole number happens before the zero and negative checks. So 2.5 becomes
// 3 devices, while -0.4 becomes 0 and shows as unlimited. -1, null, blank or non-numeric text and
// an absent member give the fallback text.
TEST(PlanFormat, DeviceLimit) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"0", "不限设备数"},
      {"3", "3 台设备"},
      {"2.5", "3 台设备"},
      {"\" 5 \"", "5 台设备"},
      {"null", "以套餐规则为准"},
      {"-1", "以套餐规则为准"},
      {"\"\"", "以套餐规则为准"},
      {"\"many\"", "以套餐规则为准"},
      {"<absent>", "以套餐规则为准"},
      {"-0.4", "不限设备数"},
  };
  for (const auto& c : cases) {
    Member m(c.value);
    EXPECT_EQ(formatDeviceLimit(m.value()), c.want) << c.value;
  }
}

// Missing keys, null and unrecognised text such as "maybe" keep the default. false, 0, "0" and "
// No " (trimmed, any case) give false. With show true and sell false the result is false, so a
// true show does not override a false sell.
TEST(PlanFormat, Availability) {
  struct Case {
    const char* plan;
    bool available;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"show": false})", false},
      {R"({"sell": "0"})", false},
      {R"({"sell": " No "})", false},
      {R"({"show": "yes"})", true},
      {R"({"show": "maybe"})", true},
      {R"({"show": 0})", false},
      {R"({"show": 1.0, "sell": 2})", true},
      {R"({"show": true, "sell": false})", false},
      {R"({"show": null})", true},
  };
  for (const auto& c : cases) {
    auto doc = Object(c.plan);
    EXPECT_EQ(boolDefault(&doc.root(), true, {"show", "sell"}), c.available) << c.plan;
  }
}

// Given tags are trimmed, blanks and objects are dropped and numbers become text. The transfer,
// device and reset texts follow, each only when it is not a fallback text, with the reset price
// under a prefix. A group name already among the tags is not repeated. speed_limit 0 adds nothing.
// renew false or "yes" adds a tag, "perhaps" adds none. A result with no tags becomes the single
// default tag, and tags that are not a list are ignored.
TEST(PlanFormat, Tags) {
  struct Case {
    const char* plan;
    const char* group;
    const char* transfer;
    const char* device;
    const char* reset;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({})",
       "以套餐权限为准",
       "以购买页为准",
       "以套餐规则为准",
       "以购买页为准",
       {"套餐以官网购买页为准"}},
      {R"({"tags": [" 热销 ", "VIP", "", 5, {"x": 1}]})",
       "VIP",
       "100 GB / 月",
       "不限设备数",
       "¥5 / 次",
       {"热销", "VIP", "5", "100 GB / 月", "不限设备数", "流量重置包 ¥5 / 次"}},
      {R"({"speed_limit": 100, "renew": false})", "", "", "", "", {"限速 100 Mbps", "不可续费"}},
      {R"({"speedLimit": "0", "renew": "yes"})", "以套餐权限为准", "", "", "", {"支持续费"}},
      {R"({"tags": "not a list", "renew": "perhaps"})", "", "", "", "", {"套餐以官网购买页为准"}},
  };
  for (const auto& c : cases) {
    auto doc = Object(c.plan);
    EXPECT_EQ(planTags(&doc.root(), c.group, c.transfer, c.device, c.reset), c.want) << c.plan;
  }
}

// Only markers at the start of a line are removed (#, -, *, >, fences, a leading backtick), so
// "**加粗**" keeps its trailing "**" and links and HTML stay. Non-empty lines are joined with " · ",
// and the separator counts toward the 96-character limit: 40 + 3 + 53 = 96, then "...". Node share
// links and uuid values are replaced by redaction markers.
TEST(PlanFormat, Description) {
  std::string line97(97, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"# 标准套餐\n\n- 高速线路\n* 多设备\n> 随时退订\n```\n  `code`  ",
       "标准套餐 · 高速线路 · 多设备 · 随时退订 · code`"},
      {"**加粗** [链接](https://x) <b>标签</b>", "加粗** [链接](https://x) <b>标签</b>"},
      {line97, std::string(96, 'a') + "..."},
      {std::string(96, 'b'), std::string(96, 'b')},
      {std::string(40, 'x') + "\n" + std::string(60, 'y'),
       std::string(40, 'x') + " · " + std::string(53, 'y') + "..."},
      {"\n - \n#\n", ""},
      {"节点 trojan://secret@1.2.3.4:443 可用", "节点 [redacted-node-link] 可用"},
      {"uuid: 123e4567-e89b", "uuid: [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDescription(c.in), c.want) << c.in;
  // 96 Chinese characters stay whole; the cut counts characters, not bytes.
  std::string han;
  for (int i = 0; i < 97; ++i) han += "套";
  std::string want;
  for (int i = 0; i < 96; ++i) want += "套";
  EXPECT_EQ(cleanDescription(han), want + "...");
}

// intAt rounds (12.5 gives 13) and turns a negative or missing value into 0. intAtValue(nullptr)
// gives -1, which tells missing apart from zero. stringAt keeps a number's own text, even one past
// the int64 range. stringListAt trims, drops blanks and nulls and keeps duplicates. uniqueNonEmpty
// also drops duplicates, keeping the first one.
TEST(PlanFormat, Readers) {
  auto doc = Object(R"({"id": 12.5, "big": 12345678901234567890, "neg": -3, "s": " t ", "n": 1e2,
                        "b": true, "nil": null, "list": [" a ", "", 2, null, " a "]})");
  const auto* o = &doc.root();
  EXPECT_EQ(intAt(o, {"id"}), 13);
  EXPECT_EQ(intAt(o, {"neg"}), 0);
  EXPECT_EQ(intAt(o, {"missing"}), 0);
  EXPECT_EQ(intAtValue(o->Find("missing")), -1);
  EXPECT_EQ(stringAt(o, {"s"}), "t");
  EXPECT_EQ(stringAt(o, {"n"}), "1e2");  // the payload's own number text
  EXPECT_EQ(stringAt(o, {"b"}), "true");
  EXPECT_EQ(stringAt(o, {"nil", "s"}), "");  // the first present key decides
  EXPECT_EQ(stringAt(o, {"big"}), "12345678901234567890");
  EXPECT_EQ(stringListAt(o, "list"), (std::vector<std::string>{"a", "2", "a"}));
  EXPECT_EQ(uniqueNonEmpty({" a", "a ", "", "b", " "}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zantrivola::plan
