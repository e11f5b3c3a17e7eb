// The DPAPI secret store against the real Data Protection API (Wine's crypt32).
#include <gtest/gtest.h>

#include "auth/secret_store_dpapi.h"
#include "win_test_support.h"

namespace zantrivola::auth {
namespace {

using testing_win::TempDir;

class DPAPIStoreTest : public ::testing::Test {
 protected:
  // The only file in the store's folder.
  std::string onlyFile() {
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(testing_win::Widen(folder + "\\*.secret").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string name = testing_win::Narrow(fd.cFileName);
    bool more = ::FindNextFileW(h, &fd);
    ::FindClose(h);
    return more ? "" : folder + "\\" + name;
  }

  TempDir tmp;
  std::string folder = tmp.Join("zantrivola\\secrets");  // parents created on first store
  base::Context ctx = base::Context::Background();
  const std::string id = "C:\\Users\\u\\AppData\\Roaming\\zantrivola\\auth.json";
};

TEST_F(DPAPIStoreTest, RoundTripsAndNeverStoresTheClearText) {
  auto store = NewDPAPIStore(folder);
  auto none = store->Lookup(ctx, id);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none.value());

  const std::string secret = "token-\xe4\xbd\xa0\xe5\xa5\xbd-\0-end";
  ASSERT_TRUE(store->Store(ctx, id, std::string(secret.data(), secret.size())).ok());
  auto got = store->Lookup(ctx, id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(), secret);
  std::string file = onlyFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(testing_win::ReadFileBytes(file)->find("token-"), std::string::npos);

  // A second store with the same folder (the next run of the program) reads it; replacing works.
  ASSERT_TRUE(NewDPAPIStore(folder + "\\")->Store(ctx, id, "newer").ok());
  EXPECT_EQ(store->Lookup(ctx, id).value(), "newer");

  ASSERT_TRUE(store->Clear(ctx, id).ok());
  EXPECT_FALSE(store->Lookup(ctx, id).value());
  EXPECT_TRUE(store->Clear(ctx, id).ok());  // nothing saved is no error
}

TEST_F(DPAPIStoreTest, TamperedOrMovedDataIsRefused) {
  auto store = NewDPAPIStore(folder);
  ASSERT_TRUE(store->Store(ctx, id, "the-session-token").ok());
  std::string file = onlyFile();
  auto sealed = testing_win::ReadFileBytes(file);
  ASSERT_TRUE(sealed);

  // One flipped bit in the signature (the blob's end) or in the sealed text before it.
  for (size_t at :
       {sealed->size() - 1, sealed->size() - 12, sealed->size() - 25, sealed->size() - 32}) {
    std::string bad = *sealed;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    ASSERT_TRUE(testing_win::WriteFileBytes(file, bad));
    auto got = store->Lookup(ctx, id);
    EXPECT_FALSE(got.ok()) << "flipped byte " << at;
  }
  ASSERT_TRUE(testing_win::WriteFileBytes(file, "not a sealed blob"));
  EXPECT_FALSE(store->Lookup(ctx, id).ok());

  // The sealed secret of one id, copied to another id's file, does not open there.
  ASSERT_TRUE(testing_win::WriteFileBytes(file, *sealed));
  ASSERT_TRUE(store->Lookup(ctx, id).ok());
  const std::string other = "D:\\other\\auth.json";
  ASSERT_TRUE(store->Store(ctx, other, "x").ok());
  ::DeleteFileW(testing_win::Widen(file).c_str());
  std::string otherFile = onlyFile();
  ASSERT_FALSE(otherFile.empty());
  ASSERT_TRUE(testing_win::WriteFileBytes(otherFile, *sealed));
  auto moved = store->Lookup(ctx, other);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().text().rfind("open sealed secret: ", 0), 0u) << moved.error().text();
}

TEST_F(DPAPIStoreTest, EndedContextIsHonoured) {
  auto store = NewDPAPIStore(folder);
  auto done = ctx.WithCancel();
  done.Cancel();
  EXPECT_TRUE(store->Store(done, id, "x").error().Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(store->Lookup(done, id).error().Is(base::ErrorKind::kCanceled));
  EXPECT_TRUE(store->Clear(done, id).error().Is(base::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace zantrivola::auth
