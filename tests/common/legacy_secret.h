// The older forms, made the way earlier versions stored passwords, so that
// the tests can check they are still read and bound anew: "enc1:" and the
// unbound "seal1:".
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

namespace korval::testing {

// "enc1:" + Base64(nonce 12 | AES-256-GCM cipher text | tag 16) with key.
inline std::string LegacyProtect(const std::string& plain, const std::string& key) {
  // One buffer takes all three parts. GCM does not pad, so the cipher text is as long as the plain
  // text: 5 bytes make 12 + 5 + 16 = 33, which is 44 characters of Base64.
  std::vector<unsigned char> sealed(12 + plain.size() + 16);
  // The nonce is new on each call, so equal inputs give different texts; a test has to read the
  // result back and not compare it.
  RAND_bytes(sealed.data(), 12);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  int final = 0;
  // The cipher takes 32 bytes from key.data() without being told a length, so key must hold at
  // least that many. The 12 bytes of the nonce are GCM's default length and need no setting.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), sealed.data());
  EVP_EncryptUpdate(context, sealed.data() + 12, &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  // Adds no bytes in GCM, but it completes the tag, so it has to come before the tag is fetched.
  EVP_EncryptFinal_ex(context, sealed.data() + 12 + length, &final);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(context);
  // EVP_EncodeBlock also writes a closing NUL, hence the one extra byte. Its result does not count
  // the NUL, so the resize below cuts it off.
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sealed.data(),
                                      int(sealed.size()));
  text.resize(size_t(written));
  return "enc1:" + text;
}

inline std::string Base64Text(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      int(bytes.size()));
  text.resize(size_t(written));
  return text;
}

// "seal1:" + Base64(ephemeral public key 32 | AES-256-GCM cipher text | tag
// 16), sealed to the 32 bytes of recipient (the machine's "seal.pub"): key
// and nonce from HKDF-SHA256 of the X25519 secret, salt both public keys,
// info "KORVALdesk seal1 password".
inline std::string LegacySeal(const std::string& plain, const std::string& recipient) {
  // A new key pair for each call. Only its public half goes into the result, and the private half
  // is freed below, so afterwards the shared secret can be derived again only with the recipient's
  // private key.
  EVP_PKEY_CTX* generate = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* ephemeral = nullptr;
  EVP_PKEY_keygen_init(generate);
  EVP_PKEY_keygen(generate, &ephemeral);
  EVP_PKEY_CTX_free(generate);
  std::vector<unsigned char> sealed(32 + plain.size() + 16);
  // Goes in as the room available and comes back as the length written, which is why it is set
  // again before each later use.
  size_t size = 32;
  EVP_PKEY_get_raw_public_key(ephemeral, sealed.data(), &size);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(recipient.data()), 32);
  EVP_PKEY_CTX* exchange = EVP_PKEY_CTX_new(ephemeral, nullptr);
  std::array<unsigned char, 32> shared{};
  size = shared.size();
  EVP_PKEY_derive_init(exchange);
  EVP_PKEY_derive_set_peer(exchange, peer);
  EVP_PKEY_derive(exchange, shared.data(), &size);
  EVP_PKEY_CTX_free(exchange);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(ephemeral);
  // The order counts: the ephemeral key first, then the recipient's, 64 bytes together. The
  // reading side must join them the same way to get the same key. All of recipient goes in, so it
  // has to be exactly 32 bytes.
  std::vector<unsigned char> salt(sealed.begin(), sealed.begin() + 32);
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  const std::string info = "KORVALdesk seal1 password";
  // 44 bytes are the 32 of the AES key followed by the 12 of the nonce. The nonce is therefore not
  // stored in the text, and it changes with each ephemeral key.
  std::array<unsigned char, 44> derived{};
  size = derived.size();
  EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(hkdf);
  EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(hkdf, salt.data(), int(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(hkdf, shared.data(), int(shared.size()));
  EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>(info.data()),
                              int(info.size()));
  EVP_PKEY_derive(hkdf, derived.data(), &size);
  EVP_PKEY_CTX_free(hkdf);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  int final = 0;
  // The cipher text starts at offset 32, behind the public key, and the tag follows it: 5 bytes of
  // plain text make 32 + 5 + 16 = 53.
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, derived.data(), derived.data() + 32);
  EVP_EncryptUpdate(context, sealed.data() + 32, &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(context, sealed.data() + 32 + length, &final);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 32 + plain.size());
  EVP_CIPHER_CTX_free(context);
  return "seal1:" + Base64Text(sealed);
}

}  // namespace korval::testing
