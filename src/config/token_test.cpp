#include "config/token.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/path.h"
#include "config/config.h"
#include "platform/seal.h"
#include "testing/temp_dir.h"

namespace crv::config {
namespace {

constexpr char kToken[] = "q3Zx9Ew1vPp0rYtL2mN8sK4dF6gH7jB5cV0aZ1xQ2wE";

bool IsWindows() { return base::path::kSeparator == '\\'; }

// A fresh agent directory and, where sealing uses a key file, a fresh key folder.
class TokenTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::TempDir keys_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", keys_.path().c_str()};

  std::unique_ptr<Config> MustLoad() {
    auto c = Config::Load(dir_.path(), platform::RealFileSystem());
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::string File() const { return dir_.ReadFile("config.json"); }
};

// The second secret of every seal, byte for byte. Every linked PC's stored token was sealed
// with these bytes: changing them unlinks every PC at its next start.
constexpr char kPinnedEntropy[] = "crv-livery-v1";

TEST(TokenEntropyTest, ThirteenFixedAsciiBytes) {
  const std::string e = tokenEntropy();
  EXPECT_EQ(e.size(), 13u);
  for (char ch : e) EXPECT_TRUE(ch > 0x20 && ch < 0x7f);
  EXPECT_EQ(e, tokenEntropy());
  EXPECT_EQ(e, std::string(kPinnedEntropy, sizeof kPinnedEntropy - 1));
}

TEST_F(TokenTest, SealsMadeWithThePinnedEntropyOpenBothWays) {
  // A token sealed with the pinned bytes, as every earlier version stored it, opens...
  auto earlier = platform::Seal(kToken, kPinnedEntropy);
  ASSERT_TRUE(earlier) << earlier.error().text();
  auto opened = unprotect(base::Base64Encode(*earlier));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, kToken);
  // ...and what is sealed now opens with exactly those bytes and no others.
  auto now = protect(kToken);
  ASSERT_TRUE(now) << now.error().text();
  auto raw = base::Base64Decode(*now);
  ASSERT_TRUE(raw);
  auto again = platform::Unseal(*raw, kPinnedEntropy);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, kToken);
  EXPECT_FALSE(platform::Unseal(*raw, "crv-livery-v2"));
}

TEST_F(TokenTest, ATokenSealedOnThisComputerBeforeStillOpens) {
  if (IsWindows()) GTEST_SKIP() << "a data protection seal opens only for the account that made it";
  // This user's key (bytes 0 to 31) and the token sealed under it with the pinned entropy
  // (nonce bytes 100 to 111), made outside the agent with another AES-256-GCM implementation.
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  keys_.WriteFile("corvane/seal.key", key);
  const std::string stored =
      "AWRlZmdoaWprbG1ubzkohB5ArCGvSDIv2Kg8HrFwr0gy+CfHFuHnywDMyed9979woRYj41XPhD2/"
      "DNLuxhxhoU2AG+yrjaaB";
  dir_.WriteFile("config.json",
                 R"({"server_url": "https://s", "device_token_protected": ")" + stored + R"("})");
  auto c = MustLoad();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token(), kToken);
}

TEST_F(TokenTest, StoredSealedAndUnsealedAfterRestart) {
  auto c = MustLoad();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token(), "");
  ASSERT_TRUE(c->SetToken(kToken));
  EXPECT_EQ(c->Token(), kToken);

  const std::string file = File();
  EXPECT_EQ(file.find(kToken), std::string::npos) << "the clear token never reaches the file";
  const std::string sealed = c->DeviceTokenProtected();
  ASSERT_FALSE(sealed.empty());
  EXPECT_NE(file.find("\"device_token_protected\": \"" + sealed + "\""), std::string::npos);
  auto raw = base::Base64Decode(sealed);
  ASSERT_TRUE(raw) << "stored as padded standard Base64";
  EXPECT_EQ(raw->find(kToken), std::string::npos);

  auto restarted = MustLoad();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->Token(), kToken);
  EXPECT_EQ(restarted->DeviceTokenProtected(), sealed);
}

TEST_F(TokenTest, EmptyTokenRemovesTheKey) {
  auto c = MustLoad();
  ASSERT_TRUE(c->SetToken(kToken));
  ASSERT_TRUE(c->SetToken(""));
  EXPECT_EQ(c->Token(), "");
  EXPECT_EQ(File().find("device_token_protected"), std::string::npos);
  EXPECT_EQ(MustLoad()->Token(), "");
}

TEST_F(TokenTest, UnreadableSealStartsNotLinkedAndIsKept) {
  auto good = protect(kToken);
  ASSERT_TRUE(good);
  std::string damaged = *base::Base64Decode(*good);
  damaged.back() ^= 1;  // inside the seal's signature on every platform
  const std::string cases[] = {
      "not base64!",                      // not Base64 at all
      good->substr(0, good->size() - 4),  // cut short
      base::Base64Encode(damaged),        // one bit changed
      base::Base64Encode("plain text that was never sealed"),
  };
  for (const std::string& stored : cases) {
    SCOPED_TRACE(stored);
    const std::string file =
        R"({"server_url": "https://s", "device_token_protected": ")" + stored + R"("})";
    dir_.WriteFile("config.json", file);
    auto c = MustLoad();
    ASSERT_TRUE(c) << "an unreadable seal is not a load failure";
    EXPECT_EQ(c->Token(), "");
    EXPECT_EQ(c->DeviceTokenProtected(), stored);
    EXPECT_EQ(File(), file) << "nothing is written";
  }
}

TEST_F(TokenTest, SealFromAnotherAccountStartsNotLinkedUntilRelinked) {
  if (IsWindows()) GTEST_SKIP() << "another Windows account cannot be simulated here";
  auto c = MustLoad();
  ASSERT_TRUE(c->SetToken(kToken));
  const std::string stale = c->DeviceTokenProtected();

  testing::TempDir other_keys;
  testing::ScopedEnv other_user("XDG_DATA_HOME", other_keys.path().c_str());
  auto elsewhere = MustLoad();
  EXPECT_EQ(elsewhere->Token(), "");
  EXPECT_EQ(elsewhere->DeviceTokenProtected(), stale);
  ASSERT_TRUE(elsewhere->SetToken("new-token"));
  EXPECT_NE(elsewhere->DeviceTokenProtected(), stale);
  EXPECT_EQ(MustLoad()->Token(), "new-token");
}

TEST_F(TokenTest, SealingFailureKeepsTheTokenForThisRunOnly) {
  if (IsWindows()) GTEST_SKIP() << "the data protection API cannot be made to fail here";
  auto c = MustLoad();
  ASSERT_TRUE(c->SetToken(kToken));
  const std::string before = File();
  keys_.WriteFile("corvane/seal.key", "not a key");  // an unusable key: sealing fails

  auto r = c->SetToken("second");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("seal"), std::string::npos) << r.error().text();
  EXPECT_EQ(c->Token(), "second");
  EXPECT_EQ(File(), before) << "the stored seal and the file are unchanged";
}

TEST_F(TokenTest, ServerChangeDropsTheToken) {
  auto c = MustLoad();
  ASSERT_TRUE(c->SetServerURL("https://a"));
  ASSERT_TRUE(c->SetToken(kToken));
  ASSERT_TRUE(c->SetServerURL("https://a"));
  EXPECT_EQ(c->Token(), kToken);
  ASSERT_TRUE(c->SetServerURL("https://a/"));
  EXPECT_EQ(c->Token(), "");
  EXPECT_EQ(File().find("device_token_protected"), std::string::npos);
}

}  // namespace
}  // namespace crv::config
