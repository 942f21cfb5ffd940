// The bridge's settings: section [Bridge] of "KORVALManager.ini" in the data
// root. Both listeners stay on loopback unless an address is set; clients from
// outside the allowed networks are turned away; the limits keep one bad client
// from costing the others anything.
#pragma once

#include "bridge/connection_budget.h"
#include "common/formats/data_root.h"
#include "common/formats/system_settings.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korval::bridge {

inline constexpr const char* kSection = "Bridge";
inline constexpr uint16_t kDefaultNutPort = 3493;
inline constexpr uint16_t kDefaultMetricsPort = 9393;

struct ListenAddress {
  std::string address;  // numeric IPv4 or IPv6 text
  uint16_t port = 0;    // 0: the system picks a free port
};

// "ADDRESS", "ADDRESS:PORT", "[IPV6]:PORT"; a missing port is defaultPort.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, uint16_t defaultPort);
// Such addresses separated by ",", ";" or blanks; nullopt when one does not read or none is given.
std::optional<std::vector<ListenAddress>> ParseListenAddresses(std::string_view text,
                                                               uint16_t defaultPort);

// A list of networks such as "127.0.0.0/8, 192.168.1.0/24, ::1"; an address
// without a length stands for itself alone.
class ClientNetworks {
 public:
  // Replaces the list; false (and the list unchanged) when any entry does not read.
  bool Parse(std::string_view text);
  // peer: numeric address text; an IPv4 address mapped into IPv6 counts as IPv4.
  bool Allows(std::string_view peer) const;
  const std::string& Text() const { return text_; }

 private:
  struct Network {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Network> networks_;
  std::string text_;
};

// What root's settings allow at most ([Bridge] of the system settings): the
// data root's settings may lower these, never pass them.
struct ConnectionCeilings {
  BudgetLimits budget;  // MaxConnections, MaxConnectionsPerUser, MaxConnectionsPerNetwork,
                        // ReservedUserPlaces, ReservedClientPlaces
  std::vector<std::string> reservedUsers;  // "ReservedUsers": names or uids
  ClientNetworks reservedClients;          // "ReservedClients": single addresses
  std::chrono::seconds idleTimeout{60};    // "IdleTimeout"
  std::chrono::seconds maxStreamAge{600};  // "MaxStreamAge": a stream then ends
};

struct BridgeSettings {
  BridgeSettings();
  // Each listener takes one or more addresses (a site address and loopback).
  std::vector<ListenAddress> nut{{"127.0.0.1", kDefaultNutPort}};
  std::vector<ListenAddress> metrics{{"127.0.0.1", kDefaultMetricsPort}};
  ClientNetworks allowedClients;  // 127.0.0.0/8 and ::1 unless set
  std::string site;               // the "site" label of every series; empty: none
  std::string monitorUser;        // empty: no client can log in
  std::string monitorPassword;    // as stored: protected, or plain until protected
  size_t maxLineLength = 512;
  // As the data root's settings ask; root's ceilings bound them (Budget, IdleTimeout).
  size_t maxConnections = 256;           // per listener
  size_t maxConnectionsPerAddress = 32;  // of one local user or one remote network, per listener
  std::chrono::seconds idleTimeout{300};
  ConnectionCeilings ceilings;
  // How long a device's data may stay unchanged; 0: its group's cycle and 10 s, at least 15 s.
  std::chrono::seconds maxAge{0};
  // From [Bridge] of the root-owned system settings only, never from the data
  // root, where any member of its group could switch them off.
  std::string certificateFile;   // "Certificate": PEM chain; with the key, TLS
  std::string keyFile;           // "CertificateKey": PEM private key
  std::string httpUser;          // "HttpUser": empty, no authentication
  std::string httpPasswordHash;  // "HttpPasswordHash": crypt(3)
  // Why the HTTP listener stays closed (the system settings were refused, so
  // its TLS and authentication cannot be known; half a certificate); empty:
  // it opens.
  std::string httpClosed;
  // One message for each value that was not taken (its default stays).
  std::vector<std::string> problems;

  bool Tls() const { return !certificateFile.empty() || !keyFile.empty(); }
  // The limits in force for each listener, and the idle time-out.
  BudgetLimits Budget() const;
  std::chrono::seconds IdleTimeout() const;
};

// Reads [Bridge] of "KORVALManager.ini" in the data root; a missing file or
// key gives the defaults.
BridgeSettings LoadBridgeSettings(const std::string& dataRoot);

// Takes the certificate, its key and the HTTP login from [Bridge] of the
// system settings; a refused file closes the HTTP listener.
void ApplySystemSettings(BridgeSettings& settings, const SystemSettings& system);

// Stores the monitor user and the password in its protected form; the key
// file is made on first need. Returns an error text, empty on success.
std::string StoreMonitorLogin(const std::string& dataRoot, const std::string& user,
                              const std::string& password, const std::string& keyPath);

}  // namespace korval::bridge
