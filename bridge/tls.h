// The bridge's TLS: one server context made from the certificate chain and
// the private key named in the root-owned system settings. The certificate
// must be root's and writable by nobody else; the key must belong to root or
// to the user the bridge runs as and be readable by nobody else, since a
// member of the data root's group who could read it could pose as the bridge.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace asio::ssl {
class context;
}

namespace korval::bridge {

struct TlsSetup {
  std::shared_ptr<asio::ssl::context> context;  // null when not made
  std::string error;                           // why not, in words; empty when made
};

// TLS 1.2 and newer. trustedOwner: a further user that may own both files
// besides root (the tests pass their own).
TlsSetup MakeTlsContext(const std::string& certificateFile, const std::string& keyFile,
                        std::optional<unsigned> trustedOwner = std::nullopt);

// Empty when path is a regular file, not a link, owned by root, by the
// process's own user or by trustedOwner, and neither readable nor writable by
// group or others; else the reason.
std::string CheckPrivateKeyFile(const std::string& path, std::optional<unsigned> trustedOwner);

}  // namespace korval::bridge
