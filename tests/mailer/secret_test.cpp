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

// The bytes of a "seal2:" text.
std::vector<unsigned char> Bytes(const std::string& text) {
  // The six characters dropped are the mark "seal2:". A text shorter than that would make substr
  // throw, so only whole sealed values may be passed in.
  const std::string base64 = text.substr(6);
  std::vector<unsigned char> bytes(base64.size() / 4 * 3);
  EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                  int(base64.size()));
  // EVP_DecodeBlock writes a zero byte for each '=' and counts it as data, so those bytes must
  // come off again. A text of 8 characters ending in "==" decodes to 6 bytes, of which 4 are real.
  for (size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i)
    bytes.pop_back();
  return bytes;
}

// Each test gets its own folder, so a key pair made in one never reaches another. The members are
// initialised in the order written, and `folder` must stay first because the paths below are built
// from it.
class SecretTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string key = folder / "etc/secret.key";  // its folder does not exist yet
  // The library calls are given only `key` and find the pair beside it, so these two names must
  // match what SealPrivateKeyPath and SealPublicKeyPath derive.
  std::string privateKey = folder / "etc/seal.key";
  std::string publicKey = folder / "etc/seal.pub";
  // The empty last argument means no CA file, so this binding depends on nothing in the folder.
  SealBinding mail = MailPasswordBinding("smtp.example.org", 587, "ups@example.org", "");
};

TEST_F(SecretTest, RoundTripMakesTheKeyPairOnFirstNeed) {
  // The empty text, multi-byte UTF-8 and a text of 300 bytes are here because length or byte
  // values could go wrong where a short ASCII password would not.
  for (const std::string& plain : std::vector<std::string>{
           "", "pa55word", "Pässwört mit Leerzeichen", std::string(300, 'x')}) {
    SCOPED_TRACE(plain);
    SecretResult sealed = ProtectSecret(plain, key, mail);
    ASSERT_TRUE(sealed.value) << sealed.error;
    EXPECT_TRUE(IsSealed(*sealed.value));
    EXPECT_TRUE(IsProtected(*sealed.value));
    // Searching for an empty string succeeds at position 0 in any text, so the empty password is
    // replaced by a byte that Base64 cannot contain.
    EXPECT_EQ(sealed.value->find(plain.empty() ? std::string("\x01") : plain), std::string::npos);
    SecretResult opened = RevealSecret(*sealed.value, key, mail);
    ASSERT_TRUE(opened.value) << opened.error;
    EXPECT_EQ(*opened.value, plain);
  }
  struct stat info {};
  ASSERT_EQ(stat(privateKey.c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permissions alone to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(stat(publicKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_FALSE(std::filesystem::exists(key)) << "no symmetric key is made any more";
  // A fresh ephemeral key each time: the same password never gives the same
  // text, nor the same key material at its start.
  std::set<std::string> starts;
  // The skip covers the mark (6) and 44 Base64 characters, which are 33 bytes: the 32-byte binding
  // digest and one byte more. That digest is the same on each round, so it must be left out. The
  // 40 characters compared are the next 30 bytes, which come from the key material.
  for (int i = 0; i < 4; ++i)
    starts.insert(ProtectSecret("same", key, mail).value->substr(6 + 44, 40));
  EXPECT_EQ(starts.size(), 4u);
}

TEST_F(SecretTest, ThePublicHalfAloneSealsButDoesNotOpen) {
  // An empty string from EnsureSealKeys means success; otherwise it holds the error text.
  ASSERT_EQ(EnsureSealKeys(key), "");
  EXPECT_TRUE(CanRevealSealed(key));
  // The private half is moved, not deleted, because the end of the test puts it back to open what
  // was sealed in the meantime.
  std::filesystem::rename(privateKey, folder / "away.key");
  EXPECT_FALSE(CanRevealSealed(key));
  SecretResult sealed = ProtectSecret("topsecret", key, mail);
  ASSERT_TRUE(sealed.value) << sealed.error;
  EXPECT_FALSE(std::filesystem::exists(privateKey)) << "sealing never makes a second pair";
  SecretResult opened = RevealSecret(*sealed.value, key, mail);
  EXPECT_FALSE(opened.value);
  EXPECT_EQ(opened.error.find("topsecret"), std::string::npos);
  // Opening now works only if the sealing above used the public half of this same pair.
  std::filesystem::rename(folder / "away.key", privateKey);
  EXPECT_EQ(RevealSecret(*sealed.value, key, mail).value.value_or(""), "topsecret");
}

TEST_F(SecretTest, AnUnmarkedValueIsThePlainPassword) {
  // The value contains "seal1:" but does not begin with it. A mark counts only at the very start,
  // so the whole text comes back as the password.
  SecretResult opened = RevealSecret("plain:seal1:", key, mail);
  ASSERT_TRUE(opened.value);
  EXPECT_EQ(*opened.value, "plain:seal1:");
  EXPECT_FALSE(IsProtected("plain"));
  // Marks are matched with their letter case, so an upper-case look-alike is a plain password.
  EXPECT_FALSE(IsProtected("ENC1:abc"));
  EXPECT_FALSE(IsProtected("SEAL1:abc"));
  // The three marks differ in what they promise: "enc1:" is protected but not sealed, "seal1:" is
  // sealed but carries no binding, and "seal2:" is sealed and bound.
  EXPECT_FALSE(IsSealed("enc1:abc"));
  EXPECT_TRUE(IsSealed("seal1:abc"));
  EXPECT_FALSE(IsBound("seal1:abc"));
  EXPECT_TRUE(IsBound("seal2:abc"));
  EXPECT_FALSE(std::filesystem::exists(privateKey)) << "reading a plain value needs no key";
}

TEST_F(SecretTest, ADamagedValueGivesNoPassword) {
  std::string good = *ProtectSecret("topsecret", key, mail).value;
  std::string flipped = good;
  // Without the mark, index 60 is Base64 character 54, which holds bits of bytes 40 and 41. That
  // lies behind the 32-byte digest, so the binding still matches and the opening itself has to
  // fail. The choice between 'A' and 'B' makes sure the character really changes.
  flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
  // Four characters are one whole Base64 group, so the rest still decodes and merely lacks its
  // last bytes.
  std::string shortened = good.substr(0, good.size() - 4);
  TempFolder other;
  // Sealed for the same binding but with the pair in the other folder, so only the key is wrong.
  std::string foreign = *ProtectSecret("topsecret", other / "secret.key", mail).value;
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"flipped byte", flipped},    {"cut short", shortened},
      {"not Base64", "seal2:!!!!"}, {"too short for key and tag", "seal2:AAAA"},
      {"mark only", "seal2:"},      {"another machine's pair", foreign},
  };
  // Each damaged value must give an error and no value. An empty password returned here could be
  // mistaken for a real one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretResult opened = RevealSecret(c.stored, key, mail);
    EXPECT_FALSE(opened.value);
    EXPECT_FALSE(opened.error.empty());
    EXPECT_EQ(opened.error.find("topsecret"), std::string::npos);
  }
}

TEST_F(SecretTest, TheOldFormIsStillOpenedWithItsKey) {
  // Nothing has been sealed in this test, so the folder has to be made by hand before the key can
  // be written.
  std::filesystem::create_directories(folder / "etc");
  const std::string legacyKey(32, '\x5a');
  PutBytes(key, legacyKey);
  // Group read is accepted for the symmetric key, while the private half of the pair is refused
  // with the same mode.
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  const std::string old = testing::LegacyProtect("old-Pw", legacyKey);
  EXPECT_TRUE(IsProtected(old));
  EXPECT_FALSE(IsSealed(old));
  EXPECT_EQ(RevealSecret(old, key, mail).value.value_or(""), "old-Pw");
  std::filesystem::remove(key);
  SecretResult gone = RevealSecret(old, key, mail);
  EXPECT_FALSE(gone.value);
  // The error names the missing key's path, so that an administrator can see which file to
  // restore.
  EXPECT_NE(gone.error.find(key), std::string::npos) << gone.error;
}

TEST_F(SecretTest, KeyFilesThatOthersCanReachAreRefused) {
  const std::string sealed = *ProtectSecret("topsecret", key, mail).value;
  // The modes add group read, read for others, and group read with write. Any one of them is
  // enough for a refusal.
  for (mode_t mode : {0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(privateKey.c_str(), mode), 0);
    SecretResult opened = RevealSecret(sealed, key, mail);
    EXPECT_FALSE(opened.value);
    EXPECT_NE(opened.error.find("refused"), std::string::npos) << opened.error;
    EXPECT_FALSE(CanRevealSealed(key));
  }
  // Opening again after the mode is put back shows that the refusals came from the mode alone and
  // left the key as it was.
  ASSERT_EQ(chmod(privateKey.c_str(), 0600), 0);
  EXPECT_TRUE(RevealSecret(sealed, key, mail).value);

  // Whoever may replace the public key reads what is sealed afterwards.
  ASSERT_EQ(chmod(publicKey.c_str(), 0664), 0);
  EXPECT_FALSE(ProtectSecret("x", key, mail).value);
  ASSERT_EQ(chmod(publicKey.c_str(), 0644), 0);
  // Whoever may write to the folder can swap the files in it whatever their own modes are, so the
  // folder's mode counts as well.
  ASSERT_EQ(chmod((folder / "etc").c_str(), 0777), 0);
  EXPECT_FALSE(ProtectSecret("x", key, mail).value);
  ASSERT_EQ(chmod((folder / "etc").c_str(), 0755), 0);
  EXPECT_TRUE(ProtectSecret("x", key, mail).value);

  // Neither half is taken through a symbolic link.
  const std::string bytes = GetBytes(privateKey);
  std::filesystem::remove(privateKey);
  // The target gets the same bytes and mode 0600, which leaves the link as the only reason to
  // refuse.
  PutBytes(folder / "elsewhere", bytes);
  chmod((folder / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(folder / "elsewhere", privateKey);
  EXPECT_FALSE(RevealSecret(sealed, key, mail).value) << "a private key reached through a link";
  // A rename keeps contents and mode, so here too only the link differs from the public key
  // accepted above.
  std::filesystem::rename(publicKey, folder / "elsewhere.pub");
  std::filesystem::create_symlink(folder / "elsewhere.pub", publicKey);
  EXPECT_FALSE(ProtectSecret("x", key, mail).value) << "a public key reached through a link";
}

TEST_F(SecretTest, AShortKeyIsNeverReplacedSilently) {
  const std::string sealed = *ProtectSecret("topsecret", key, mail).value;
  // Half of the 32 bytes remain. The file exists but cannot serve as a key.
  PutBytes(privateKey, GetBytes(privateKey).substr(0, 16));
  EXPECT_FALSE(RevealSecret(sealed, key, mail).value);
  // EnsureSealKeys makes only what is missing, so it succeeds and leaves the short file alone. A
  // new pair in its place would make everything sealed before impossible to open.
  EXPECT_EQ(EnsureSealKeys(key), "") << "both halves are there";
  EXPECT_EQ(GetBytes(privateKey).size(), 16u);
}

TEST_F(SecretTest, ProgramsThatMakeThePairAtOnceShareIt) {
  std::string sealed[8];
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the array needs no lock. All of them find no key
  // pair and race to make it. A failed call leaves an empty text, which the check below cannot
  // open as "shared".
  for (std::string& s : sealed)
    threads.emplace_back([&s, this] { s = ProtectSecret("shared", key, mail).value.value_or(""); });
  for (std::thread& t : threads)
    t.join();
  // Had two threads kept different pairs, the texts sealed to the losing one would not open with
  // the pair left on disk.
  for (const std::string& s : sealed) {
    SecretResult opened = RevealSecret(s, key, mail);
    ASSERT_TRUE(opened.value) << opened.error;
    EXPECT_EQ(*opened.value, "shared");
  }
  // Directory entries come in no fixed order; the set makes the comparison independent of it.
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
  // The second argument is the user id that is to own the private half. The public half stays with
  // root, as the checks below show.
  ASSERT_EQ(EnsureSealKeys(key, 65534u), "");
  struct stat info {};
  ASSERT_EQ(stat(privateKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(publicKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  // Made again only when missing: the pair stays the same.
  const std::string before = GetBytes(publicKey);
  // Only the public half is removed. It follows from the private one, so the restored file must be
  // equal byte for byte; a newly made pair would differ.
  std::filesystem::remove(publicKey);
  ASSERT_EQ(EnsureSealKeys(key, 65534u), "");
  EXPECT_EQ(GetBytes(publicKey), before);
}

// The binding's bytes, byte by byte: the label, then each length-prefixed field.
TEST(SealBindingBytes, LabelThenEachFieldWithItsLength) {
  // The label is 16 bytes and has no length in front. Each field after it has a four-byte length,
  // highest byte first.
  std::string expected = "KORVALdesk seal2";
  // The literal begins with NUL bytes, so its size must be given: 4 bytes of length and 7 of
  // "monitor" make 11. Without it the string would end at the first NUL.
  expected += std::string("\0\0\0\x07monitor", 11);
  EXPECT_EQ(BindingBytes(MonitorPasswordBinding()), expected);

  const SealBinding mail = MailPasswordBinding("SMTP.Example.org", 587, "ups@example.org", "");
  expected = "KORVALdesk seal2";
  expected += std::string("\0\0\0\x04mail", 8);
  expected += std::string("\0\0\0\x10smtp.example.org", 20);  // the host in lower case
  // The literal is split because a hex escape takes every hex digit that follows, and "\x03587"
  // would be read as a single escape.
  expected += std::string(
      "\0\0\0\x03"
      "587",
      7);
  expected += std::string("\0\0\0\x0fups@example.org", 19);
  expected += std::string("\0\0\0\0\0\0\0\0", 8);  // no CA file: empty path and digest
  EXPECT_EQ(BindingBytes(mail), expected);
  // The peer text is the readable form of the binding, and it too carries the host in lower case.
  EXPECT_EQ(mail.peer, "smtp.example.org:587 as ups@example.org");
}

TEST_F(SecretTest, ACaFileIsBoundByItsPathAndTheSha256OfItsContents) {
  PutBytes(folder / "ca.pem", "abc");
  const SealBinding bound = MailPasswordBinding("mx", 25, "u", (folder / "ca.pem"));
  ASSERT_EQ(bound.error, "");
  // The purpose is kept apart from the fields, which are host, port, user name, CA path and CA
  // digest. That puts the path at index 3 and the digest at index 4.
  ASSERT_EQ(bound.fields.size(), 5u);
  EXPECT_EQ(bound.fields[3], (folder / "ca.pem"));
  // SHA-256("abc") of FIPS 180-2.
  const unsigned char abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The digest is stored as 32 raw bytes, one of them zero, so the string is built with an
  // explicit length.
  EXPECT_EQ(bound.fields[4], std::string(reinterpret_cast<const char*>(abc), sizeof abc));
  EXPECT_NE(MailPasswordBinding("mx", 25, "u", (folder / "missing.pem")).error, "");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test.
  ASSERT_EQ(mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
  EXPECT_NE(MailPasswordBinding("mx", 25, "u", (folder / "fifo.pem")).error, "")
      << "a FIFO is refused without blocking";
}

// The attack and its neighbours: a value opens only for the server, port,
// user name and CA file it was stored with, and only for its purpose.
TEST_F(SecretTest, ASealedPasswordOpensOnlyForItsOwnBinding) {
  PutBytes(folder / "ca.pem", "the administrator's CA");
  // Same contents as ca.pem under another name, which separates a check of the path from a check
  // of the digest.
  PutBytes(folder / "copy.pem", "the administrator's CA");
  PutBytes(folder / "own.pem", "a member's own CA");
  const std::string ca = folder / "ca.pem";
  const SealBinding stored = MailPasswordBinding("smtp.example.org", 587, "ups@example.org", ca);
  const std::string sealed = *ProtectSecret("topsecret", key, stored).value;
  struct Case {
    const char* what;
    SealBinding binding;
    bool opens;
  } cases[] = {
      {"unchanged", MailPasswordBinding("smtp.example.org", 587, "ups@example.org", ca), true},
      {"host in other letter case",
       MailPasswordBinding("SMTP.example.ORG", 587, "ups@example.org", ca), true},
      {"another host", MailPasswordBinding("smtp.example.net", 587, "ups@example.org", ca), false},
      {"another port", MailPasswordBinding("smtp.example.org", 2525, "ups@example.org", ca), false},
      {"another user", MailPasswordBinding("smtp.example.org", 587, "mallory@example.org", ca),
       false},
      {"another CA file",
       MailPasswordBinding("smtp.example.org", 587, "ups@example.org", folder / "own.pem"), false},
      {"the same CA elsewhere",
       MailPasswordBinding("smtp.example.org", 587, "ups@example.org", folder / "copy.pem"), false},
      {"no CA file", MailPasswordBinding("smtp.example.org", 587, "ups@example.org", ""), false},
      {"the monitor use", MonitorPasswordBinding(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // IsBoundTo compares only the digest that travels with the value, and its answer must agree
    // with what RevealSecret does next.
    EXPECT_EQ(IsBoundTo(sealed, c.binding), c.opens) << "told without the private key";
    const SecretResult opened = RevealSecret(sealed, key, c.binding);
    EXPECT_EQ(opened.value.has_value(), c.opens) << opened.error;
    EXPECT_EQ(opened.boundElsewhere, !c.opens);
    // The message follows the purpose asked for, not the one sealed for. The last case therefore
    // expects the monitor text although the value is a mail password.
    if (c.opens)
      EXPECT_EQ(*opened.value, "topsecret");
    else
      EXPECT_EQ(opened.error,
                c.binding.purpose == "mail" ? kMailBoundElsewhere : kMonitorBoundElsewhere);
  }
  // The CA file's contents changed under the same name.
  PutBytes(folder / "ca.pem", "a member's own CA");
  // The binding is built anew so that the changed file is read; `stored` would still carry the old
  // digest.
  EXPECT_FALSE(
      RevealSecret(sealed, key, MailPasswordBinding("smtp.example.org", 587, "ups@example.org", ca))
          .value);
  // The monitor password copied into the mail password's place.
  const std::string monitor = *ProtectSecret("monitor-Pw", key, MonitorPasswordBinding()).value;
  // Opening for its own purpose first shows that the value is sound, so the refusal below comes
  // from the binding.
  EXPECT_TRUE(RevealSecret(monitor, key, MonitorPasswordBinding()).value);
  EXPECT_FALSE(RevealSecret(monitor, key, mail).value);
}

// The digest of the binding travels in the clear; writing the digest of
// another binding there does not make the value open for that one.
TEST_F(SecretTest, AForgedBindingDigestDoesNotOpen) {
  const SealBinding own = MailPasswordBinding("smtp.example.org", 587, "ups@example.org", "");
  const SealBinding evil = MailPasswordBinding("evil.example.net", 587, "ups@example.org", "");
  const std::string sealed = *ProtectSecret("topsecret", key, own).value;
  // The password "x" does not matter; this value only supplies a genuine digest of the other
  // binding.
  const std::string other = *ProtectSecret("x", key, evil).value;
  const std::vector<unsigned char> theirs = Bytes(other), ours = Bytes(sealed);
  // The first 32 bytes are the binding digest. The forgery takes them from the other value and
  // everything behind them from the real one.
  std::vector<unsigned char> mixed(theirs.begin(), theirs.begin() + 32);
  mixed.insert(mixed.end(), ours.begin() + 32, ours.end());
  const std::string forged = "seal2:" + testing::Base64Text(mixed);
  ASSERT_EQ(IsBoundTo(forged, evil), true) << "the forgery carries the other digest";
  const SecretResult opened = RevealSecret(forged, key, evil);
  EXPECT_FALSE(opened.value);
  // The digests match, so this is not reported as bound elsewhere; it fails only in the opening
  // itself.
  EXPECT_FALSE(opened.boundElsewhere);
  EXPECT_FALSE(RevealSecret(forged, key, own).value);
}

// Old forms open for any binding until root's reseal retired them; then a
// value that a member kept from before opens nowhere.
TEST_F(SecretTest, OldFormsOpenUntilTheyAreRetired) {
  std::filesystem::create_directories(folder / "etc");
  const std::string legacyKey(32, '\x5a');
  PutBytes(key, legacyKey);
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  // The pair must exist before the next statement, which reads the public key to build an old
  // sealed value.
  ASSERT_EQ(EnsureSealKeys(key), "");
  const std::string forms[] = {testing::LegacyProtect("old-Pw", legacyKey),
                               testing::LegacySeal("old-Pw", GetBytes(publicKey))};
  for (const std::string& old : forms) {
    SCOPED_TRACE(old.substr(0, 6));
    // An old form carries no binding. IsBoundTo is therefore false for it, yet RevealSecret opens
    // it for mail and monitor alike until it is retired.
    EXPECT_FALSE(IsBound(old));
    EXPECT_FALSE(IsBoundTo(old, mail));
    EXPECT_EQ(RevealSecret(old, key, mail).value.value_or(""), "old-Pw");
    EXPECT_EQ(RevealSecret(old, key, MonitorPasswordBinding()).value.value_or(""), "old-Pw");
  }
  EXPECT_FALSE(OldFormsRetired(key));
  ASSERT_EQ(RetireOldForms(key), "");
  EXPECT_TRUE(OldFormsRetired(key));
  EXPECT_EQ(RetireOldForms(key), "") << "once is enough";
  // The values and both kinds of key are unchanged, so the refusals here come only from the
  // retirement.
  for (const std::string& old : forms) {
    SCOPED_TRACE(old.substr(0, 6));
    const SecretResult opened = RevealSecret(old, key, mail);
    EXPECT_FALSE(opened.value);
    EXPECT_NE(opened.error.find("older form"), std::string::npos) << opened.error;
  }
  // Retirement touches the old marked forms alone: plain values and newly bound ones go on
  // working.
  EXPECT_EQ(RevealSecret("plain", key, mail).value.value_or(""), "plain");
  const std::string bound = *ProtectSecret("new-Pw", key, mail).value;
  EXPECT_EQ(RevealSecret(bound, key, mail).value.value_or(""), "new-Pw");
}

TEST(SecretKeyPath, TheEnvironmentNamesTheTestsOwnKeyAndThePairIsBesideIt) {
  // The variable may be set where the tests run, and it would hide the default path.
  unsetenv("KORVAL_SECRET_KEY");
  EXPECT_EQ(DefaultSecretKeyPath(), "/etc/KORVALdesk/secret.key");
  EXPECT_EQ(SealPrivateKeyPath(DefaultSecretKeyPath()), "/etc/KORVALdesk/seal.key");
  EXPECT_EQ(SealPublicKeyPath(DefaultSecretKeyPath()), "/etc/KORVALdesk/seal.pub");
  setenv("KORVAL_SECRET_KEY", "/somewhere/own.key", 1);
  EXPECT_EQ(DefaultSecretKeyPath(), "/somewhere/own.key");
  // The environment belongs to the whole process, so the variable is cleared again for the tests
  // that run later.
  unsetenv("KORVAL_SECRET_KEY");
}

}  // namespace
}  // namespace korval
