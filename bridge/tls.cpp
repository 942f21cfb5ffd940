/*
 * Builds a server TLS context from a certificate chain and a private key, after testing who owns
 * the two files. MakeTlsContext checks the certificate, then the key, and only then reads both
 * into memory and hands the bytes to OpenSSL through asio. A step that fails ends the call with an
 * error text and a null context.
 */
#include "bridge/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/ssl.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/formats/system_settings.h"

namespace korval::bridge {
namespace {

// The file's bytes, read through a descriptor that does not follow a link,
// so that the file checked is the file read.
std::optional<std::string> ReadFileNoLink(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = "\"" + path + "\" cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
    text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

std::string CheckPrivateKeyFile(const std::string& path, std::optional<unsigned> trustedOwner) {
  struct stat st{};
  // lstat describes the path's own entry; stat would follow a link, and the link test below could
  // never be true.
  if (::lstat(path.c_str(), &st) != 0)
    return "\"" + path + "\" cannot be read: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode))
    return "\"" + path + "\" is a symbolic link";
  if (!S_ISREG(st.st_mode))
    return "\"" + path + "\" is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(trustedOwner && st.st_uid == *trustedOwner))
    return "\"" + path + "\" is owned by user " + std::to_string(st.st_uid) +
           ", neither by root nor by the bridge's own user";
  // One permission bit for group or others is enough to refuse the file: mode 640 masked with 077
  // leaves 040, mode 600 leaves 0.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return "\"" + path + "\" is open to group or others (it must be mode 600 or 400)";
  return {};
}

TlsSetup MakeTlsContext(const std::string& certificateFile, const std::string& keyFile,
                        std::optional<unsigned> trustedOwner) {
  TlsSetup setup;
  if (std::string why = CheckRootOwned(certificateFile, trustedOwner); !why.empty()) {
    setup.error = "the certificate is not used: " + why;
    return setup;
  }
  if (std::string why = CheckPrivateKeyFile(keyFile, trustedOwner); !why.empty()) {
    setup.error = "the certificate's key is not used: " + why;
    return setup;
  }
  std::string error;
  const auto chain = ReadFileNoLink(certificateFile, error);
  auto key = chain ? ReadFileNoLink(keyFile, error) : std::nullopt;
  // The key is not opened once the certificate has failed, so error holds the text of the first
  // failure.
  if (!chain || !key) {
    setup.error = error;
    return setup;
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  asio::error_code code;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       code);
  // The chain is loaded only while code is still clear: the call sets code anew and would hide a
  // failure of set_options.
  if (!code)
    context->use_certificate_chain(asio::buffer(*chain), code);
  if (code) {
    setup.error = "the certificate \"" + certificateFile + "\" cannot be used: " + code.message();
    return setup;
  }
  context->use_private_key(asio::buffer(*key), asio::ssl::context::pem, code);
  std::fill(key->begin(), key->end(), '\0');
  // This check compares the key with the loaded certificate and answers by return value alone, so
  // a code is set by hand to reach the error branch below.
  if (!code && SSL_CTX_check_private_key(context->native_handle()) != 1)
    code = asio::error::invalid_argument;
  if (code) {
    setup.error = "the key \"" + keyFile + "\" cannot be used with the certificate: " + code.message();
    return setup;
  }
  setup.context = std::move(context);
  return setup;
}

}  // namespace korval::bridge
