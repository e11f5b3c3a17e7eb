/*
 * Exercises the JSON view parser. A successful Parse yields a root Value that keeps each value's
 * source text exactly as written, numbers as their original digits, and object members in source
 * order, duplicates included. The tests cover lookups on nested values, scalar roots, numbers
 * beyond double range, and the message returned for each kind of malformed, oversized or too-deep
 * input. They also cover the first_value_only option, which stops after one complete value, and
 * the TrimmedStringValue helper.
 */
#include "api/json_view.h"

#include <gtest/gtest.h>

namespace zantrivola::api::json {
namespace {

TEST(JsonViewTest, KeepsRawTextNumbersAndOrder) {
  auto doc =
      Parse(R"( {"z": {"b" : [1, 2.50, -0e+3] },"a":"x\u00e9\"y", "n": 12345678901234567890123,
                     "t":true,"f":false,"nil":null,"dup":1,"dup":2} )");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const Value& root = doc->root();
  ASSERT_TRUE(root.is_object());
  std::vector<std::string> keys;
  for (const auto& m : root.members()) keys.push_back(m.key);
  // members() keeps both "dup" entries, in the order they appear in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "n", "t", "f", "nil", "dup", "dup"}));
  // raw() runs from the opening brace to the matching closing one and keeps the inner spacing
  // untouched.
  EXPECT_EQ(root.Find("z")->raw(), R"({"b" : [1, 2.50, -0e+3] })");
  EXPECT_EQ(root.Find("z")->Find("b")->items()[1].number_text(), "2.50");
  EXPECT_EQ(root.Find("z")->Find("b")->items()[2].number_text(), "-0e+3");
  EXPECT_EQ(root.Find("a")->raw(), R"("x\u00e9\"y")");
  EXPECT_EQ(root.Find("a")->str(), "x\xC3\xA9\"y");
  EXPECT_EQ(root.Find("n")->number_text(), "12345678901234567890123");
  // Doubles near 1.2e22 are 2^21 (about 2.1e6) apart, so a tolerance of 1e7 allows a few steps of
  // rounding in the 23-digit conversion.
  EXPECT_NEAR(*root.Find("n")->number(), 1.2345678901234568e22, 1e7);
  EXPECT_TRUE(root.Find("t")->boolean());
  EXPECT_FALSE(root.Find("f")->boolean());
  EXPECT_TRUE(root.Find("nil")->is_null());
  // With duplicate keys, Find returns the later member.
  EXPECT_EQ(root.Find("dup")->raw(), "2");
  // FindFirst tries the keys in order. "nil" is matched even though its value is null, so a
  // present null counts as found.
  EXPECT_EQ(root.FindFirst({"missing", "nil", "a"})->raw(), "null");
  EXPECT_EQ(root.Find("missing"), nullptr);
  // Find on a string value returns nullptr rather than failing.
  EXPECT_EQ(doc->root().Find("a")->Find("x"), nullptr);
}

TEST(JsonViewTest, ScalarDocumentsAndNumberRange) {
  struct Case {
    std::string text;
    Kind kind;
    std::string raw;
  };
  // Leading and trailing whitespace is kept out of raw(), and "1e400" still parses even though it
  // is outside double range.
  for (const Case& c : std::vector<Case>{{" \"s\" ", Kind::kString, "\"s\""},
                                         {"1e400", Kind::kNumber, "1e400"},
                                         {"null", Kind::kNull, "null"},
                                         {"[]", Kind::kArray, "[]"},
                                         {"{ }", Kind::kObject, "{ }"}}) {
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().text();
    EXPECT_EQ(doc->root().kind(), c.kind);
    EXPECT_EQ(doc->root().raw(), c.raw);
  }
  // number() is empty when the text does not fit in a double.
  EXPECT_FALSE(Parse("1e400")->root().number().has_value());
}

TEST(JsonViewTest, RefusesMalformedInputWithAClearMessage) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", ""},
      {"{\"a\":1 \"b\":2}", ""},
      {"[1,]", ""},
      {"{\"a\":1}}", ""},
      {"1 2", ""},
      {"[1] ]", ""},
      {"01", ""},
      {"1.", "invalid JSON number"},
      {"-", ""},
      {"nul", ""},
      {"tru", ""},
      {"\"a\\x\"", ""},
      {"\"\xff\"", "invalid UTF-8 in JSON text"},
      {"{\"\xc3\":1}", "invalid UTF-8 in JSON text"},
      {std::string(200, '[') + std::string(200, ']'), "JSON nesting deeper than 128 levels"},
      {std::string(129, '[') + std::string(129, ']'), "JSON nesting deeper than 128 levels"},
      {"'a'", ""},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    // The text is cut to 40 characters so the 200-bracket cases keep the failure output short.
    ASSERT_FALSE(doc.ok()) << c.text.substr(0, 40);
    EXPECT_FALSE(doc.error().text().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(doc.error().text(), c.error) << c.text.substr(0, 40);
    }
  }
  // The depth limit is inclusive: 128 levels parse and 129 fail.
  EXPECT_TRUE(Parse(std::string(128, '[') + std::string(128, ']')).ok());
  // The size error takes precedence over the unexpected-end error that all-space input would
  // otherwise give.
  auto big = Parse(std::string(100, ' '), ParseOptions{.max_bytes = 10});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "JSON text larger than 10 bytes");
}

TEST(JsonViewTest, FirstValueOnlyIgnoresWhatFollows) {
  struct Case {
    std::string text, raw;
  };
  // The first value ends at its matching bracket or quote. A brace inside a string or an escaped
  // quote does not end it, and anything after it, valid or not, is ignored.
  for (const Case& c : std::vector<Case>{{R"( {"a":"}"} trailing {)", R"({"a":"}"})"},
                                         {R"([1,[2]]]]])", R"([1,[2]])"},
                                         {R"("s\"" x)", R"("s\"")"},
                                         {"42 43", "42"}}) {
    auto doc = Parse(c.text, ParseOptions{.first_value_only = true});
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().text();
    EXPECT_EQ(doc->root().raw(), c.raw);
  }
  // The first value itself must still be well formed.
  EXPECT_FALSE(Parse("{\"a\": } 1", ParseOptions{.first_value_only = true}).ok());
}

TEST(JsonViewTest, TrimmedStringValue) {
  // Only a document that is a single string yields its trimmed text. Numbers, objects and invalid
  // text all give "".
  EXPECT_EQ(TrimmedStringValue(R"(  " tok "  )"), "tok");
  EXPECT_EQ(TrimmedStringValue("42"), "");
  EXPECT_EQ(TrimmedStringValue("{\"token\":\"x\"}"), "");
  EXPECT_EQ(TrimmedStringValue("not json"), "");
}

}  // namespace
}  // namespace zantrivola::api::json
