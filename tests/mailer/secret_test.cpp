// The protected password form against real key files in a temporary folder.
#include "common/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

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
};

TEST_F(SecretTest, RoundTripCreatesTheKeyOnFirstNeed) {
  for (const std::string& plain : std::vector<std::string>{
           "", "pa55word", "Pässwört mit Leerzeichen", std::string(300, 'x')}) {
    SCOPED_TRACE(plain);
    SecretResult sealed = ProtectSecret(plain, key);
    ASSERT_TRUE(sealed.value) << sealed.error;
    EXPECT_TRUE(IsProtected(*sealed.value));
    EXPECT_EQ(sealed.value->find(plain.empty() ? std::string("\x01") : plain), std::string::npos);
    SecretResult opened = RevealSecret(*sealed.value, key);
    ASSERT_TRUE(opened.value) << opened.error;
    EXPECT_EQ(*opened.value, plain);
  }
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_size, 32);
  // A fresh nonce each time: the same password never gives the same text.
  EXPECT_NE(*ProtectSecret("same", key).value, *ProtectSecret("same", key).value);
}

TEST_F(SecretTest, AnUnmarkedValueIsThePlainPassword) {
  SecretResult opened = RevealSecret("plain:enc1:", key);
  ASSERT_TRUE(opened.value);
  EXPECT_EQ(*opened.value, "plain:enc1:");
  EXPECT_FALSE(IsProtected("plain"));
  EXPECT_FALSE(IsProtected("ENC1:abc"));
  EXPECT_FALSE(std::filesystem::exists(key)) << "reading a plain value needs no key";
}

TEST_F(SecretTest, ADamagedValueGivesNoPassword) {
  std::string good = *ProtectSecret("topsecret", key).value;
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string shortened = good.substr(0, good.size() - 4);
  TempFolder other;
  std::string otherKey = other / "secret.key";
  std::string foreign = *ProtectSecret("topsecret", otherKey).value;
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"flipped byte", flipped},   {"cut short", shortened},
      {"not Base64", "enc1:!!!!"}, {"too short for nonce and tag", "enc1:AAAA"},
      {"mark only", "enc1:"},      {"another machine's key", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretResult opened = RevealSecret(c.stored, key);
    EXPECT_FALSE(opened.value);
    EXPECT_FALSE(opened.error.empty());
    EXPECT_EQ(opened.error.find("topsecret"), std::string::npos);
  }
}

TEST_F(SecretTest, AKeyFileOthersCanReachIsRefused) {
  std::string sealed = *ProtectSecret("topsecret", key).value;
  for (mode_t mode : {0644, 0660, 0642, 0666}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    SecretResult opened = RevealSecret(sealed, key);
    EXPECT_FALSE(opened.value);
    EXPECT_NE(opened.error.find("refused"), std::string::npos) << opened.error;
    EXPECT_FALSE(ProtectSecret("x", key).value);
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  EXPECT_TRUE(RevealSecret(sealed, key).value);
}

TEST_F(SecretTest, AKeyFileOfTheWrongShapeIsRefused) {
  std::string sealed = *ProtectSecret("topsecret", key).value;
  std::string bytes = GetBytes(key);
  PutBytes(key, bytes.substr(0, 16));
  EXPECT_FALSE(RevealSecret(sealed, key).value);
  EXPECT_FALSE(ProtectSecret("x", key).value) << "a short key is never replaced silently";
  std::filesystem::remove(key);
  std::filesystem::create_symlink(folder / "elsewhere", key);
  PutBytes(folder / "elsewhere", bytes);
  chmod((folder / "elsewhere").c_str(), 0600);
  EXPECT_FALSE(RevealSecret(sealed, key).value) << "a key file reached through a link";
}

TEST_F(SecretTest, ProgramsThatCreateTheKeyAtOnceShareIt) {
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
  for (const auto& entry : std::filesystem::directory_iterator(folder / "etc"))
    EXPECT_EQ(entry.path().filename(), "secret.key") << "no temporary file left behind";
}

TEST(SecretKeyPath, TheEnvironmentNamesTheTestsOwnKey) {
  unsetenv("KORVAL_SECRET_KEY");
  EXPECT_EQ(DefaultSecretKeyPath(), "/etc/KORVALdesk/secret.key");
  setenv("KORVAL_SECRET_KEY", "/somewhere/own.key", 1);
  EXPECT_EQ(DefaultSecretKeyPath(), "/somewhere/own.key");
  unsetenv("KORVAL_SECRET_KEY");
}

}  // namespace
}  // namespace korval
