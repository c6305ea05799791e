#include "platform/seal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace crv::platform {
namespace {

bool IsWindows() { return base::path::kSeparator == '\\'; }

// Keeps the POSIX key of these tests in a temporary folder; Windows ignores the variable.
class SealTest : public ::testing::Test {
 protected:
  testing::TempDir data_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
};

TEST_F(SealTest, RoundTripNeverHoldsTheClearText) {
  // The agent never seals an empty text (an empty token is stored as no seal at all).
  for (const std::string& plain :
       {std::string("x"), std::string("dGhpcyBpcyBhIGRldmljZSB0b2tlbiBvZiA0MyBjaGFycw"),
        std::string(5000, '\0')}) {
    SCOPED_TRACE(plain.size());
    auto sealed = Seal(plain, "entropy-13-ch");
    ASSERT_TRUE(sealed) << sealed.error().text();
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = Unseal(*sealed, "entropy-13-ch");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  // Two seals of one text differ (fresh randomness each time) and both open.
  auto a = Seal("same", "e"), b = Seal("same", "e");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(SealTest, OtherEntropyOrDamagedBytesDoNotOpen) {
  auto sealed = Seal("token", "entropy-13-ch");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(Unseal(*sealed, "entropy-13-cX"));
  // Every byte of the POSIX seal is authenticated. Windows leaves some header fields of its
  // blob outside the signature, so there only the signature itself is damaged.
  std::vector<std::size_t> positions;
  for (std::size_t i = IsWindows() ? sealed->size() - 1 : 0; i < sealed->size(); ++i) {
    positions.push_back(i);
  }
  for (std::size_t i : positions) {
    SCOPED_TRACE(i);
    std::string damaged = *sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
    EXPECT_FALSE(Unseal(damaged, "entropy-13-ch"));
  }
  EXPECT_FALSE(Unseal("", "entropy-13-ch"));
  EXPECT_FALSE(Unseal(sealed->substr(0, 20), "entropy-13-ch"));
}

TEST_F(SealTest, PosixKeyIsPrivateAndPerUser) {
  if (IsWindows()) GTEST_SKIP() << "Windows seals with the data protection API, not a key file";
  namespace fs = std::filesystem;
  auto sealed = Seal("token", "entropy-13-ch");
  ASSERT_TRUE(sealed);
  const fs::path dir = fs::path(data_.path()) / "corvane";
  const fs::path key = dir / "seal.key";
  ASSERT_TRUE(fs::is_regular_file(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // Another account (another key) cannot open it.
  testing::TempDir other;
  {
    testing::ScopedEnv elsewhere("XDG_DATA_HOME", other.path().c_str());
    auto opened = Unseal(*sealed, "entropy-13-ch");
    EXPECT_FALSE(opened);
    EXPECT_FALSE(other.Exists("corvane/seal.key")) << "unsealing makes no key";
    ASSERT_TRUE(Seal("other", "entropy-13-ch"));
    EXPECT_FALSE(Unseal(*sealed, "entropy-13-ch"));
  }
  EXPECT_TRUE(Unseal(*sealed, "entropy-13-ch"));

  // A key file that is not 32 bytes is refused, not replaced.
  data_.WriteFile("corvane/seal.key", "short");
  EXPECT_FALSE(Seal("token", "entropy-13-ch"));
  EXPECT_EQ(data_.ReadFile("corvane/seal.key"), "short");
}

}  // namespace
}  // namespace crv::platform
