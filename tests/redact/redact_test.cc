#include <gtest/gtest.h>

#include <string>

#include "redact/redact.h"
#include "redact/redact.h"

namespace zantrivola::redact {
namespace {

using Fn = std::string (*)(std::string_view);

struct RedactCase {
  std::string in;
  std::string message, plan, runtime;  // expected output of each function
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.in.substr(0, 40); }

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, EachFunctionAppliesItsRules) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(sanitizeMessage(c.in), c.message) << "sanitizeMessage";
  EXPECT_EQ(sanitizePlanText(c.in), c.plan) << "sanitizePlanText";
  EXPECT_EQ(sanitizeRuntimeText(c.in), c.runtime) << "sanitizeRuntimeText";
  EXPECT_EQ(sanitizeRuntimeText(c.in), c.runtime);
}

RedactCase Same(std::string in, std::string out) { return {in, out, out, out}; }

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactTest,
    ::testing::Values(
        Same("", ""),
        Same(R"({"token": "abc123", "ok": 1})", R"({"token": "[redacted]", "ok": 1})"),
        Same("u?subscribe_url=https://x.example/s?t=1,next", "u?subscribe_url=[redacted],next"),
        Same("PASSWORD=hunter2 rest", "PASSWORD=[redacted] rest"),
        Same("access_token:xyz}", "access_token:[redacted]}"),
        Same("subUrl = \"v\"", "subUrl = \"[redacted]\""),
        // Wide keys only in plan and runtime texts.
        RedactCase{"uuid=1-2 private_key=k short_id=s raw=r",
                   "uuid=1-2 private_key=k short_id=s raw=r",
                   "uuid=[redacted] private_key=[redacted] short_id=[redacted] raw=[redacted]",
                   "uuid=[redacted] private_key=[redacted] short_id=[redacted] raw=[redacted]"},
        // Links, the short hysteria2 scheme included; no word boundary, no match.
        Same("a vless://id@h:1?x=y#n, trojan://p@h 'hysteria2://p@h' hy2://p@h:1",
             "a [redacted-node-link], [redacted-node-link] '[redacted-node-link]' "
             "[redacted-node-link]"),
        Same("xvless://id@h", "xvless://id@h"), Same("(VLESS://id@h)", "([redacted-node-link]"),
        // Bearer first, then the key rule takes the word "Bearer" as the header's value.
        RedactCase{"Authorization: Bearer abc.def-1", "Authorization: [redacted] [redacted]",
                   "Authorization: [redacted] abc.def-1", "Authorization: [redacted] [redacted]"},
        RedactCase{"got bearer tok/en= now", "got Bearer [redacted] now", "got bearer tok/en= now",
                   "got Bearer [redacted] now"},
        // Trimming: message and runtime trim, plan keeps the blanks.
        RedactCase{"  \tnote\n", "note", "  \tnote\n", "note"},
        // An invalid byte inside a secret does not cut the redaction short.
        Same("password=ab\xff"
             "cd end",
             "password=[redacted] end")));

TEST(Redact, TruncatesAt1200BytesBeforeTheRules) {
  const std::string exact(1200, 'a');
  EXPECT_EQ(sanitizeMessage(exact), exact);
  EXPECT_EQ(sanitizeRuntimeText(exact + "b"), exact + "...(truncated)");
  EXPECT_EQ(sanitizePlanText(exact + "b"), exact + "b");
  // The cut falls inside a redacted value: the marker goes with it.
  const std::string head(1190, 'x');
  const std::string text = head + " token=0123456789abcdef";
  EXPECT_EQ(sanitizeMessage(text), head + " token=[redacted]");
  EXPECT_EQ(sanitizeRuntimeText(text), head + " token=[redacted]");
}

// The cut backs up to the start of a character it would split (一 is three bytes), and cuts a
// text that is no UTF-8 at all by bytes as before.
TEST(Redact, TruncationNeverSplitsACharacter) {
  struct Case {
    size_t pad;  // ASCII bytes before the three-byte characters
    size_t kept;
  };
  for (const Case c : {Case{0, 1200}, Case{1, 1198}, Case{2, 1199}}) {
    std::string text(c.pad, 'a');
    while (text.size() < 1300) text += "一";
    const std::string out = sanitizeRuntimeText(text);
    EXPECT_EQ(out, text.substr(0, c.kept) + "...(truncated)") << c.pad;
    EXPECT_EQ(sanitizeMessage(text), out) << c.pad;
  }
  const std::string bytes(1300, '\x80');
  EXPECT_EQ(sanitizeMessage(bytes), bytes.substr(0, 1200) + "...(truncated)");
}

// A subscription link's path loses every segment that may be its credential.
TEST(Redact, LinkPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/api/v1/client/subscribe",
       "/api/v1/client/subscribe"},  // V2Board: the token is in the query
      {"/s/0123456789abcdef0123456789abcdef", "/s/[redacted]"},  // Xboard
      {"/sub/AbCdEfGhIjKlMnOp/info", "/sub/[redacted]/info"},    // mixed case
      {"/link/abcdefghijklmnop", "/link/[redacted]"},            // long word
      {"/sub.php/x1", "/sub.php/[redacted]"},                    // digits
      {"//s//t0k", "//s//[redacted]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLinkPath(c.path), c.want) << c.path;
  EXPECT_EQ(redactLinkPathIn("GET /s/T0KEN and /s/T0KEN again", "/s/T0KEN"),
            "GET /s/[redacted] and /s/[redacted] again");
  EXPECT_EQ(redactLinkPathIn("nothing here", "/api/v1/client/subscribe"), "nothing here");
}

}  // namespace
}  // namespace zantrivola::redact
