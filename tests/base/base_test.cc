/*
 * Checks the base library piece by piece: error wrapping and kinds, errno text, private-file
 * writing and replacement, Result and Status, context cancellation and deadlines, text and UTF-8
 * helpers, base64 modes and digests. Each test builds its own inputs and checks only what callers
 * can observe. ScratchDir gives the file tests a fresh folder and deletes it on destruction. The
 * replacement tests change process-wide state: the umask, the file-size limit and the handling of
 * SIGXFSZ. The umask and the limit are put back right after the call under test.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/result.h"
#include "base/text.h"

namespace zantrivola::base {
namespace {

using namespace std::chrono_literals;

// Payload attached with WithDetail and found again with As<Detail> through any number of wraps.
struct Detail {
  int status;
};

TEST(Error, WrapKeepsTextAndCause) {
  Error inner = Error::WithDetail("boom", Detail{502}, ErrorKind::kTimeout);
  // Each Wrap puts its prefix in front with ": ", outermost first, giving "read auth store: open:
  // boom". The kind and the detail come from the innermost cause.
  Error outer = Wrap("read auth store", Wrap("open", inner));
  EXPECT_EQ(outer.text(), "read auth store: open: boom");
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(outer.Is(ErrorKind::kCanceled));
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->status, 502);
  // An error built without a detail answers null, not a default Detail.
  EXPECT_EQ(Error("x").As<Detail>(), nullptr);
}

// The text comes from the caller's own buffer (strerror shares one), on every thread; the
// GNU strerror_r leaves that buffer untouched for known errors and answers its own text.
TEST(Files, ErrnoTextOnAnyThread) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  std::string fromOther;
  // Runs on a second thread that is joined before the check, so fromOther is written before it is
  // read.
  std::thread([&] { fromOther = ErrnoText(EACCES); }).join();
  EXPECT_EQ(fromOther, "Permission denied");
  const Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  // The operation name leads the text, and ENOENT gives the kind kNotFound.
  EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
}

// A fresh folder under the system's temporary folder, removed with its files afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    // Two draws from random_device make a clash between concurrent runs unlikely.
    path_ = std::filesystem::temp_directory_path() /
            ("zantrivola-files-" + std::to_string(random()) + std::to_string(random()));
    // This overload throws on failure, so a test never runs without its folder.
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so that only one object removes the folder.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Join(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator order is unspecified, and sorting makes the vector comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// The new contents take the old file's place whole, and nothing is left beside it; a folder
// that is not there is an error of kind kNotFound.
TEST(Files, ReplaceSwapsInTheWholeFile) {
  ScratchDir dir;
  const std::string path = dir.Join("auth.json");
  // The old file is far longer than the new contents, so any leftover tail would show in the
  // read-back.
  ASSERT_TRUE(WritePrivateFile(path, std::string(10000, 'o')).ok());
#ifndef _WIN32
  ::chmod(path.c_str(), 0666);
  // umask returns the previous mask, which is restored right after the call.
  const mode_t mask = ::umask(0);
#endif
  const Status st = ReplacePrivateFile(path, "new contents");
#ifndef _WIN32
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "owner-only whatever the umask and the old mode";
#endif
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(*ReadWholeFile(path), "new contents");
  // Only the target is listed, so no temporary file is left beside it.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"auth.json"});

  // The parent folder "gone" does not exist.
  const Status missing = ReplacePrivateFile(dir.Join("gone/x.json"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound) << missing.error().text();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"auth.json"});
}

#ifndef _WIN32
// A disk that fills up mid-write (here: a file-size limit, which fails the write with EFBIG)
// must cost nothing: the old contents stay whole and no temporary file is left beside them.
TEST(Files, ReplaceKeepsTheOldFileWhenTheWriteFails) {
  ScratchDir dir;
  const std::string path = dir.Join("settings.json");
  ASSERT_TRUE(WritePrivateFile(path, R"({"proxyMode":"rule"})").ok());

  ::signal(SIGXFSZ, SIG_IGN);  // the failed write answers EFBIG instead of killing the test
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised back to the old value. The 64 KiB write
  // passes 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status st = ReplacePrivateFile(path, std::string(64 * 1024, 'x'));
  // The limit is restored before any assertion can return early and leave it in place for later
  // tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(st.ok());
  // The error names the target path, not any temporary file.
  EXPECT_EQ(st.error().text(), "write " + path + ": File too large");
  EXPECT_EQ(*ReadWholeFile(path), R"({"proxyMode":"rule"})");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"settings.json"});
}
#endif

TEST(Result, HoldsValueOrError) {
  // Result converts implicitly from a value or from an Error.
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  // Status is built from an Error the same way, and Ok() makes a successful one.
  Status st = Error("x");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(Ok().ok());
}

TEST(Context, DeadlineAndCancelPropagateToChildren) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(10s);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  // A child cancelled through its ancestor reports kCanceled, not a deadline.
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  // Cancelling flows only downward, so the root stays live.
  EXPECT_FALSE(root.Done());

  Context shortlived = root.WithTimeout(20ms);
  Context longer = shortlived.WithTimeout(10s);  // a child never outlives its parent
  // Sleep returns false once the context ends. The inherited 20ms deadline ends it long before 5s.
  EXPECT_FALSE(longer.Sleep(5s));
  EXPECT_TRUE(longer.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    // The delay lets the main thread enter Sleep first, so Cancel has to wake it.
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  // A bound well under the 10s sleep shows that the sleeper woke early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

TEST(Text, TrimSpaceMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // NBSP and ideographic space
      {"\xE2\x80\x8By", "\xE2\x80\x8By"},  // zero-width space is not white space
      {"\xFF  ", "\xFF"},                  // invalid bytes stay
      {"", ""},
      {" \n ", ""},
  };
  // The input is streamed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("节点 a"));
  EXPECT_FALSE(ValidUTF8("a\xC0\xAF"));     // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  // The run of two invalid bytes collapses into a single replacement sequence.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Counts code points, not bytes: two three-byte characters plus x make 3 from 7 bytes.
  EXPECT_EQ(RuneCount("节点x"), 3u);
  // The cut falls on a code point boundary, so the first character stays whole.
  EXPECT_EQ(TruncateRunes("节点x", 1), "节");
  // Returns the first entry that is non-empty after trimming, trimmed. An empty list gives "".
  EXPECT_EQ(firstString({"  ", "\t b ", "c"}), "b");
  EXPECT_EQ(firstString({}), "");
}

// When padded is true, padding is required. When false, it is refused. "-_" decodes only in the
// URL alphabet. One lone character or excess padding fails, and empty input decodes to empty.
TEST(Encoding, Base64StrictModes) {
  struct Case {
    std::string in;
    Base64Alphabet alphabet;
    bool padded;
    std::optional<std::string> want;
  } cases[] = {
      {"aGk=", Base64Alphabet::kStandard, true, "hi"},
      {"aGk", Base64Alphabet::kStandard, false, "hi"},
      {"aGk", Base64Alphabet::kStandard, true, std::nullopt},
      {"aGk=", Base64Alphabet::kStandard, false, std::nullopt},
      {"-_8", Base64Alphabet::kURL, false, "\xFB\xFF"},
      {"-_8", Base64Alphabet::kStandard, false, std::nullopt},
      {"a", Base64Alphabet::kStandard, false, std::nullopt},
      {"a===", Base64Alphabet::kStandard, true, std::nullopt},
      {"", Base64Alphabet::kStandard, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.in, c.alphabet, c.padded), c.want) << c.in;
  }
  // Encoding pads by default.
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
}

TEST(Encoding, Digests) {
  // Lowercase hex digests of "abc".
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace zantrivola::base
