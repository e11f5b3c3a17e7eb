/*
 * Unit tests for the desktop bridge helpers that pass data between the native side and the
 * embedded page. They cover building the injected bridge script, wrapping status pushes, parsing
 * incoming messages, encoding replies, filtering URLs to open, and serving embedded page assets
 * with their MIME types. Each test feeds fixed inputs and compares exact output text or search
 * hits, so any change to escaping or key order shows up here.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include "desktop/page_assets.h"

namespace zantrivola::desktop {
namespace {

TEST(BridgeScript, ListsEveryOperationTheDeploymentAndTheTextsAsEscapedJSON) {
  // The inputs carry a quote with a closing script tag, U+2028 and U+2029 (written as universal
  // character names, so they arrive as UTF-8) and non-ASCII text, so the checks below can see how
  // each is written into the script.
  const std::string script = BridgeScript(
      {{"Ping", 0}, {"Login", 2}, {"Odd\"</script>", 0}},
      {"https://panel.example.test/\u2028", "https://site.example.test/'"},
      base::OrderedJSON{{"clientLabel", "Linux Client"}, {"needAdmin", "管理员\u2029"}});
  // The operation names become one JSON array in the order given; the number paired with each name
  // is not part of this array.
  EXPECT_NE(script.find(R"(["Ping","Login","Odd\"</script>"])"), std::string::npos);
  // The two deployment strings land as one object under panelWebUrl and websiteUrl, in that order,
  // with U+2028 written as an escape and the single quote left as is.
  EXPECT_NE(script.find(R"({"panelWebUrl":"https://panel.example.test/\u2028",)"
                        R"("websiteUrl":"https://site.example.test/'"})"),
            std::string::npos);
  // No placeholder name may survive: finding OPERATIONS, DEPLOYMENT or TEXTS in the script would
  // mean a substitution was skipped.
  EXPECT_EQ(script.find("OPERATIONS"), std::string::npos);
  // The texts keep their insertion order, and every non-ASCII character, here three CJK characters
  // and U+2029, is written as a backslash-u escape.
  EXPECT_NE(script.find(R"({"clientLabel":"Linux Client","needAdmin":"\u7ba1\u7406\u5458\u2029"})"),
            std::string::npos);
  EXPECT_EQ(script.find("DEPLOYMENT"), std::string::npos);
  EXPECT_EQ(script.find("TEXTS"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.zantrivola"), std::string::npos);
}

TEST(StatusPushScript, OnlyAnObjectAndOnlyAsAnASCIILiteral) {
  // The status text is parsed and written again, so key order can change (connection ends up
  // before revision), non-ASCII and U+2028 become escapes, and the object becomes the detail of a
  // zantrivola:status event.
  EXPECT_EQ(StatusPushScript(R"({"revision":"3","connection":{"message":"连接\u2028</script>"}})"),
            "window.dispatchEvent(new CustomEvent('zantrivola:status', { detail: "
            R"({"connection":{"message":"\u8fde\u63a5\u2028</script>"},"revision":"3"})"
            " }));");
  // Anything that is not one complete JSON object yields an empty script: empty text, code, an
  // array, a string, a truncated object and null alike.
  for (const char* refused : {"", "alert(1)", "[1]", "\"text\"", "{\"open\":", "null"}) {
    EXPECT_EQ(StatusPushScript(refused), "") << refused;
  }
}

TEST(ParseBridgeMessage, TableOfMessages) {
  struct Case {
    const char* json;
    bool ok;
    const char* op_or_error;
    std::vector<std::string> args;
  };
  // An op key gives a BridgeCall and a runtime key a RuntimeCall; args may be absent but, when
  // present, must be an array of texts, and errors name the operation and the argument position
  // counted from 1.
  const Case cases[] = {
      {R"({"op":"Login","args":["a@b.c","pw"]})", true, "Login", {"a@b.c", "pw"}},
      {R"({"op":"Ping","args":[]})", true, "Ping", {}},
      {R"({"op":"Ping"})", true, "Ping", {}},
      {R"({"runtime":"BrowserOpenURL","args":["https://x.test/"]})",
       true,
       "BrowserOpenURL",
       {"https://x.test/"}},
      {R"({"op":"Connect","args":[42]})", false, "Connect: argument 1 is not a text", {}},
      {R"({"op":"Connect","args":"n1"})", false, "Connect: arguments are malformed", {}},
      {R"({"args":[]})", false, "bridge message has no operation", {}},
      {R"({"op":7})", false, "bridge message has no operation", {}},
      {R"({"runtime":1})", false, "bridge runtime name is not a text", {}},
      {R"([1,2])", false, "bridge message is not an object", {}},
      {R"(not json)", false, "bridge message is not an object", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = ParseBridgeMessage(c.json);
    // ASSERT here ends the whole test at the first case whose success differs, so error() or the
    // variant is never read from the wrong state.
    ASSERT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error().text(), c.op_or_error);
      continue;
    }
    if (auto* call = std::get_if<BridgeCall>(&*m)) {
      EXPECT_EQ(call->op, c.op_or_error);
      EXPECT_EQ(call->args, c.args);
    } else {
      const auto& rt = std::get<RuntimeCall>(*m);
      EXPECT_EQ(rt.name, c.op_or_error);
      EXPECT_EQ(rt.args, c.args);
    }
  }
}

TEST(ReplyText, ResultsStayJSONAndErrorsBecomeOneEscapedText) {
  // A successful result is taken as JSON text and placed unchanged under ok, so its non-ASCII
  // characters stay raw and null stays null.
  EXPECT_EQ(ReplyText(base::Result<std::string>(std::string(R"({"a":"东京"})"))),
            R"({"ok":{"a":"东京"}})");
  EXPECT_EQ(ReplyText(base::Result<std::string>(std::string("null"))), R"({"ok":null})");
  // An error becomes one JSON string under err: the quotes and newline get backslash escapes, the
  // CJK text and the UTF-8 bytes of U+2028 become backslash-u escapes, and </script> is left as
  // written.
  EXPECT_EQ(ReplyText(base::Result<std::string>(base::Error("失败 \"q\"\n</script>\xe2\x80\xa8"))),
            "{\"err\":\"\\u5931\\u8d25 \\\"q\\\"\\n</script>\\u2028\"}");
}

TEST(IsBrowsableURL, OnlyHttpAndHttpsWithAHost) {
  // Scheme matching ignores case; a scheme with no host, a bare host with no scheme, and other
  // schemes such as file, javascript, app and mailto are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/path?q=1", true},
      {"HTTP://example.com", true},
      {"http://127.0.0.1:8080/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://localhost/index.html", false},
      {"https://", false},
      {"example.com", false},
      {"", false},
      {"mailto:a@b.c", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsBrowsableURL(url), want) << url;
}

TEST(PageAssets, ServesTheEmbeddedPageWithItsType) {
  // The root path resolves to the embedded index page, which is also reachable as /index.html.
  auto index = FindPageAsset("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime(), "text/html");
  EXPECT_NE(index->data().find("<html"), std::string_view::npos);
  EXPECT_TRUE(FindPageAsset("/index.html").has_value());
  EXPECT_FALSE(FindPageAsset("/missing.js").has_value());
  // Lookups take only absolute paths and do not resolve dot segments, so /../index.html and a
  // relative name both miss.
  EXPECT_FALSE(FindPageAsset("/../index.html").has_value());
  EXPECT_FALSE(FindPageAsset("index.html").has_value());
}

TEST(PageAssets, MimeTypesByExtension) {
  // The type comes from the extension of the last path segment, compared without case; no
  // extension, or a dot only in a directory name, gives application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/assets/index-abc.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/index.html", "text/html"},
      {"/logo.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MimeTypeFor(path), want) << path;
}

}  // namespace
}  // namespace zantrivola::desktop
