// The sealed password form against real key files in a temporary folder: the
// public half seals, only the private half opens, the older "enc1:" form is
// still read with its key, and key files that others could reach are refused.
#include "common/platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/common/legacy_secret.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

using testing::GetBytes;
using testing::PutBytes;
using testing::TempFolder;

class SecretTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string key = folder / "etc/secret.key";  // its folder does not exist yet
  std::string privateKey = folder / "etc/seal.key";
  std::string publicKey = folder / "etc/seal.pub";
};

TEST_F(SecretTest, RoundTripMakesTheKeyPairOnFirstNeed) {
  for (const std::string& plain : std::vector<std::string>{
           "", "pa55word", "Pässwört mit Leerzeichen", std::string(300, 'x')}) {
    SCOPED_TRACE(plain);
    SecretResult sealed = ProtectSecret(plain, key);
    ASSERT_TRUE(sealed.value) << sealed.error;
    EXPECT_TRUE(IsSealed(*sealed.value));
    EXPECT_TRUE(IsProtected(*sealed.value));
    EXPECT_EQ(sealed.value->find(plain.empty() ? std::string("\x01") : plain), std::string::npos);
    SecretResult opened = RevealSecret(*sealed.value, key);
    ASSERT_TRUE(opened.value) << opened.error;
    EXPECT_EQ(*opened.value, plain);
  }
  struct stat info {};
  ASSERT_EQ(stat(privateKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(stat(publicKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_FALSE(std::filesystem::exists(key)) << "no symmetric key is made any more";
  // A fresh ephemeral key each time: the same password never gives the same
  // text, nor the same key material at its start.
  std::set<std::string> starts;
  for (int i = 0; i < 4; ++i)
    starts.insert(ProtectSecret("same", key).value->substr(0, 6 + 43));
  EXPECT_EQ(starts.size(), 4u);
}

TEST_F(SecretTest, ThePublicHalfAloneSealsButDoesNotOpen) {
  ASSERT_EQ(EnsureSealKeys(key), "");
  EXPECT_TRUE(CanRevealSealed(key));
  std::filesystem::rename(privateKey, folder / "away.key");
  EXPECT_FALSE(CanRevealSealed(key));
  SecretResult sealed = ProtectSecret("topsecret", key);
  ASSERT_TRUE(sealed.value) << sealed.error;
  EXPECT_FALSE(std::filesystem::exists(privateKey)) << "sealing never makes a second pair";
  SecretResult opened = RevealSecret(*sealed.value, key);
  EXPECT_FALSE(opened.value);
  EXPECT_EQ(opened.error.find("topsecret"), std::string::npos);
  std::filesystem::rename(folder / "away.key", privateKey);
  EXPECT_EQ(RevealSecret(*sealed.value, key).value.value_or(""), "topsecret");
}

TEST_F(SecretTest, AnUnmarkedValueIsThePlainPassword) {
  SecretResult opened = RevealSecret("plain:seal1:", key);
  ASSERT_TRUE(opened.value);
  EXPECT_EQ(*opened.value, "plain:seal1:");
  EXPECT_FALSE(IsProtected("plain"));
  EXPECT_FALSE(IsProtected("ENC1:abc"));
  EXPECT_FALSE(IsProtected("SEAL1:abc"));
  EXPECT_FALSE(IsSealed("enc1:abc"));
  EXPECT_FALSE(std::filesystem::exists(privateKey)) << "reading a plain value needs no key";
}

TEST_F(SecretTest, ADamagedValueGivesNoPassword) {
  std::string good = *ProtectSecret("topsecret", key).value;
  std::string flipped = good;
  flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
  std::string shortened = good.substr(0, good.size() - 4);
  TempFolder other;
  std::string foreign = *ProtectSecret("topsecret", other / "secret.key").value;
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"flipped byte", flipped},    {"cut short", shortened},
      {"not Base64", "seal1:!!!!"}, {"too short for key and tag", "seal1:AAAA"},
      {"mark only", "seal1:"},      {"another machine's pair", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretResult opened = RevealSecret(c.stored, key);
    EXPECT_FALSE(opened.value);
    EXPECT_FALSE(opened.error.empty());
    EXPECT_EQ(opened.error.find("topsecret"), std::string::npos);
  }
}

TEST_F(SecretTest, TheOldFormIsStillOpenedWithItsKey) {
  std::filesystem::create_directories(folder / "etc");
  const std::string legacyKey(32, '\x5a');
  PutBytes(key, legacyKey);
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  const std::string old = testing::LegacyProtect("old-Pw", legacyKey);
  EXPECT_TRUE(IsProtected(old));
  EXPECT_FALSE(IsSealed(old));
  EXPECT_EQ(RevealSecret(old, key).value.value_or(""), "old-Pw");
  std::filesystem::remove(key);
  SecretResult gone = RevealSecret(old, key);
  EXPECT_FALSE(gone.value);
  EXPECT_NE(gone.error.find(key), std::string::npos) << gone.error;
}

TEST_F(SecretTest, KeyFilesThatOthersCanReachAreRefused) {
  const std::string sealed = *ProtectSecret("topsecret", key).value;
  for (mode_t mode : {0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(privateKey.c_str(), mode), 0);
    SecretResult opened = RevealSecret(sealed, key);
    EXPECT_FALSE(opened.value);
    EXPECT_NE(opened.error.find("refused"), std::string::npos) << opened.error;
    EXPECT_FALSE(CanRevealSealed(key));
  }
  ASSERT_EQ(chmod(privateKey.c_str(), 0600), 0);
  EXPECT_TRUE(RevealSecret(sealed, key).value);

  // Whoever may replace the public key reads what is sealed afterwards.
  ASSERT_EQ(chmod(publicKey.c_str(), 0664), 0);
  EXPECT_FALSE(ProtectSecret("x", key).value);
  ASSERT_EQ(chmod(publicKey.c_str(), 0644), 0);
  ASSERT_EQ(chmod((folder / "etc").c_str(), 0777), 0);
  EXPECT_FALSE(ProtectSecret("x", key).value);
  ASSERT_EQ(chmod((folder / "etc").c_str(), 0755), 0);
  EXPECT_TRUE(ProtectSecret("x", key).value);

  // Neither half is taken through a symbolic link.
  const std::string bytes = GetBytes(privateKey);
  std::filesystem::remove(privateKey);
  PutBytes(folder / "elsewhere", bytes);
  chmod((folder / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(folder / "elsewhere", privateKey);
  EXPECT_FALSE(RevealSecret(sealed, key).value) << "a private key reached through a link";
  std::filesystem::rename(publicKey, folder / "elsewhere.pub");
  std::filesystem::create_symlink(folder / "elsewhere.pub", publicKey);
  EXPECT_FALSE(ProtectSecret("x", key).value) << "a public key reached through a link";
}

TEST_F(SecretTest, AShortKeyIsNeverReplacedSilently) {
  const std::string sealed = *ProtectSecret("topsecret", key).value;
  PutBytes(privateKey, GetBytes(privateKey).substr(0, 16));
  EXPECT_FALSE(RevealSecret(sealed, key).value);
  EXPECT_EQ(EnsureSealKeys(key), "") << "both halves are there";
  EXPECT_EQ(GetBytes(privateKey).size(), 16u);
}

TEST_F(SecretTest, ProgramsThatMakeThePairAtOnceShareIt) {
  std::string sealed[8];
  std::vector<std::thread> threads;
  for (std::string& s : sealed)
    threads.emplace_back([&s, this] { s = ProtectSecret("shared", key).value.value_or(""); });
  for (std::thread& t : threads)
    t.join();
  for (const std::string& s : sealed) {
    SecretResult opened = RevealSecret(s, key);
    ASSERT_TRUE(opened.value) << opened.error;
    EXPECT_EQ(*opened.value, "shared");
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "etc"))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"seal.key", "seal.pub"}))
      << "no temporary file left behind";
}

// The installation runs as root and gives the private half to the service's user.
TEST_F(SecretTest, TheInstallationGivesThePrivateHalfToItsOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(EnsureSealKeys(key, 65534u), "");
  struct stat info {};
  ASSERT_EQ(stat(privateKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(publicKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  // Made again only when missing: the pair stays the same.
  const std::string before = GetBytes(publicKey);
  std::filesystem::remove(publicKey);
  ASSERT_EQ(EnsureSealKeys(key, 65534u), "");
  EXPECT_EQ(GetBytes(publicKey), before);
}

TEST(SecretKeyPath, TheEnvironmentNamesTheTestsOwnKeyAndThePairIsBesideIt) {
  unsetenv("KORVAL_SECRET_KEY");
  EXPECT_EQ(DefaultSecretKeyPath(), "/etc/KORVALdesk/secret.key");
  EXPECT_EQ(SealPrivateKeyPath(DefaultSecretKeyPath()), "/etc/KORVALdesk/seal.key");
  EXPECT_EQ(SealPublicKeyPath(DefaultSecretKeyPath()), "/etc/KORVALdesk/seal.pub");
  setenv("KORVAL_SECRET_KEY", "/somewhere/own.key", 1);
  EXPECT_EQ(DefaultSecretKeyPath(), "/somewhere/own.key");
  unsetenv("KORVAL_SECRET_KEY");
}

}  // namespace
}  // namespace korval
