// The older "enc1:" form, made the way earlier versions stored passwords, so
// that the tests can check it is still read and replaced by the sealed form.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

namespace korval::testing {

// "enc1:" + Base64(nonce 12 | AES-256-GCM cipher text | tag 16) with key.
inline std::string LegacyProtect(const std::string& plain, const std::string& key) {
  std::vector<unsigned char> sealed(12 + plain.size() + 16);
  RAND_bytes(sealed.data(), 12);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  int final = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), sealed.data());
  EVP_EncryptUpdate(context, sealed.data() + 12, &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(context, sealed.data() + 12 + length, &final);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(context);
  std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), sealed.data(),
                                      int(sealed.size()));
  text.resize(size_t(written));
  return "enc1:" + text;
}

}  // namespace korval::testing
