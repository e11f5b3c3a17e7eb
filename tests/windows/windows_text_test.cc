// Text at the Windows API boundary (base's one home for it): UTF-8 to and from UTF-16 through
// the system's converters, and the system's texts and errors for error codes.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/windows_text.h"

namespace zantrivola::base::win {
namespace {

TEST(WindowsTextTest, ConvertsBothWaysAndReplacesWhatIsNotText) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case both[] = {
      {"", L""},
      {"C:\\Users\\a b\\zantrivola.exe", L"C:\\Users\\a b\\zantrivola.exe"},
      {"开机启动", L"\u5f00\u673a\u542f\u52a8"},
      {"\xF0\x9F\x94\x92", L"\xD83D\xDD12"},               // U+1F512: one surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // an inner NUL is kept, not an end
  };
  for (const auto& c : both) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
  // Broken input never passes through as it is: each bad piece becomes U+FFFD.
  EXPECT_EQ(Widen("a\xFF"
                  "b"),
            L"a\uFFFDb");
  EXPECT_EQ(Widen("\xE5\xBC"), L"\uFFFD");  // a sequence cut short
  EXPECT_EQ(Narrow(std::wstring(L"a\xD83D"
                                L"b")),
            "a\xEF\xBF\xBD"
            "b");  // an unpaired surrogate
}

TEST(WindowsTextTest, ErrorsCarryTheSystemTextAndTheirKind) {
  const std::string denied = ErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.empty());
  EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
  EXPECT_EQ(ErrorText(0x2000FFFF), "Windows error 536936447");

  struct Case {
    DWORD code;
    ErrorKind kind;
  };
  for (const auto& c : {Case{ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound},
                        Case{ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
                        Case{ERROR_INVALID_NAME, ErrorKind::kNotFound},
                        Case{ERROR_BAD_NETPATH, ErrorKind::kNotFound},
                        Case{ERROR_ACCESS_DENIED, ErrorKind::kGeneric},
                        Case{ERROR_SHARING_VIOLATION, ErrorKind::kGeneric}}) {
    Error e = SystemError("open x", c.code);
    EXPECT_EQ(e.text(), "open x: " + ErrorText(c.code));
    EXPECT_EQ(e.kind(), c.kind) << c.code;
  }
}

}  // namespace
}  // namespace zantrivola::base::win
