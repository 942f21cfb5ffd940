/*
 * Reads the bridge's settings from two ini files and parses the addresses, networks and limits in
 * them. LoadBridgeSettings reads the manager's file first; ApplySystemSettings then adds what only
 * the system file may set, namely ceilings, certificate and HTTP login. A bad value does not stop
 * the loading: it adds a line to problems and mostly leaves the default in force, while some
 * faults of the system file set httpClosed. Budget and IdleTimeout combine the manager's values
 * with the ceilings. StoreMonitorLogin goes the other way and writes the monitor login back.
 */
#include "bridge/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "bridge/http_access.h"
#include "common/platform/files.h"
#include "common/formats/ini_file.h"
#include "common/platform/secret.h"

namespace korval::bridge {
namespace {

// Loopback only. It stays in force when AllowedClients is missing, blank or malformed.
constexpr const char* kDefaultClients = "127.0.0.0/8, ::1";
// Keys that switch a protection on or off: only root's file holds them.
constexpr const char* kSystemKeys[] = {"Certificate", "CertificateKey", "HttpUser",
                                       "HttpPasswordHash"};

// Strips blanks and tabs from both ends. The result points into the caller's text and must not
// outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Takes digits only, so no sign, blank or empty text. At most ten digits are allowed, which keeps
// the sum far below the 64-bit limit, so value cannot overflow before it is compared with max.
// Leading zeros count as digits: "0080" is 80.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 10)
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max)
    return std::nullopt;
  return value;
}

// Turns a numeric address into bytes and tells its family; host names fail. An IPv4 address takes
// the first four bytes and the rest are 0. v6 has a meaning only when the result is true.
bool IsNumericAddress(const std::string& text, bool& v6, std::array<uint8_t, 16>& bytes) {
  bytes.fill(0);
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    v6 = true;
    // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is that IPv4 address.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), kMapped, 12) == 0) {
      // The last four bytes have to move to the front before the rest is cleared, or the address
      // would be lost. A peer seen through an IPv6 socket then matches networks written in IPv4.
      std::memmove(bytes.data(), bytes.data() + 12, 4);
      std::memset(bytes.data() + 4, 0, 12);
      v6 = false;
    }
    return true;
  }
  return false;
}

}  // namespace

// Takes an address alone, an IPv4 address with ":port", or an IPv6 address in brackets with or
// without ":port". Anything left over or not numeric makes the whole entry nullopt.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, uint16_t defaultPort) {
  text = Trim(text);
  std::string_view address = text;
  std::optional<std::string_view> port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    address = text.substr(1, close - 1);
    // After the bracket there may be nothing or a colon with the port; other text is refused.
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    // Reached only with exactly one colon, which must then divide address and port. Two or more
    // colons without brackets mean a bare IPv6 address, which keeps the default port.
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  ListenAddress result{std::string(address), defaultPort};
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  // Only the check matters here; the family and bytes are dropped and the address keeps its text
  // as written.
  if (!IsNumericAddress(result.address, v6, bytes))
    return std::nullopt;
  // A colon with nothing after it is refused, since ParseDecimal takes no empty text; it does not
  // fall back to the default port.
  if (port) {
    const auto value = ParseDecimal(*port, 65535);
    if (!value)
      return std::nullopt;
    result.port = static_cast<uint16_t>(*value);
  }
  return result;
}

// Splits at commas, semicolons, blanks and tabs. It is all or nothing: one bad entry refuses the
// list, so that the bridge does not listen on just part of what was asked. A list without entries
// is nullopt too.
std::optional<std::vector<ListenAddress>> ParseListenAddresses(std::string_view text,
                                                               uint16_t defaultPort) {
  std::vector<ListenAddress> addresses;
  size_t start = 0;
  // The last entry sets start to one past the size, which ends the loop. Two separators in a row
  // give an empty entry, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; \t", start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty())
      continue;
    const auto address = ParseListenAddress(entry, defaultPort);
    if (!address)
      return std::nullopt;
    addresses.push_back(*address);
  }
  if (addresses.empty())
    return std::nullopt;
  return addresses;
}

// Replaces the networks only when the whole text is valid; after a false result the former ones
// still hold. An empty text is valid and leaves no network, so that Allows then refuses everyone.
bool ClientNetworks::Parse(std::string_view text) {
  std::vector<Network> parsed;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; ", start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view entry = Trim(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty())
      continue;
    Network network;
    const size_t slash = entry.find('/');
    if (!IsNumericAddress(std::string(entry.substr(0, slash)), network.v6, network.bytes))
      return false;
    // A mapped IPv4 address already counts as IPv4 here, so its prefix may be at most 32. Without
    // a slash the prefix is the full length, which means a single host.
    const int full = network.v6 ? 128 : 32;
    network.prefix = full;
    if (slash != std::string_view::npos) {
      const auto prefix = ParseDecimal(entry.substr(slash + 1), static_cast<uint64_t>(full));
      if (!prefix)
        return false;
      network.prefix = static_cast<int>(*prefix);
    }
    parsed.push_back(network);
  }
  // Nothing is changed before this point, which is what lets callers keep their defaults after a
  // failed parse.
  networks_ = std::move(parsed);
  text_ = std::string(Trim(text));
  return true;
}

// A peer is let in when one network of its own family matches. Text that is no numeric address is
// refused.
bool ClientNetworks::Allows(std::string_view peer) const {
  Network address;
  if (!IsNumericAddress(std::string(peer), address.v6, address.bytes))
    return false;
  for (const Network& network : networks_) {
    if (network.v6 != address.v6)
      continue;
    int bits = network.prefix;
    bool match = true;
    // Compares byte by byte as far as the prefix goes. For /20 the masks are FF, FF and F0, as
    // bits runs 20, 12, 4. Both sides are masked, so host bits written in the network do no harm.
    // With prefix 0 the loop does not run, and the whole family matches.
    for (size_t i = 0; bits > 0 && match; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      match = (network.bytes[i] & mask) == (address.bytes[i] & mask);
    }
    if (match)
      return true;
  }
  return false;
}

// Sets the default here because the network list can only be filled by parsing.
BridgeSettings::BridgeSettings() {
  allowedClients.Parse(kDefaultClients);
}

// The manager's two limits are passed along with the ceilings from the system file. The last
// argument tells whether that file names any reserved clients.
BudgetLimits BridgeSettings::Budget() const {
  return EffectiveLimits(ceilings.budget, maxConnections, maxConnectionsPerAddress,
                         !ceilings.reservedClients.Text().empty());
}

// The shorter time wins, so the manager's file can tighten the ceiling but not go beyond it: 600 s
// against a ceiling of 300 s gives 300 s.
std::chrono::seconds BridgeSettings::IdleTimeout() const {
  return std::min(idleTimeout, ceilings.idleTimeout);
}

namespace {

// Reads one whole number. A missing key leaves target alone without a word; a key with an empty,
// malformed or out-of-range value leaves it alone too but adds a problem. max must fit T, since
// the value is cast without a further check.
template <typename T>
void ReadLimit(const IniFile& ini, const char* key, uint64_t min, uint64_t max, T& target,
               std::vector<std::string>& problems) {
  if (!ini.HasKey(kSection, key))
    return;
  const std::string text(Trim(ini.GetString(kSection, key)));
  const auto value = ParseDecimal(text, max);
  if (!value || *value < min) {
    problems.push_back(std::string("[Bridge] ") + key + "=" + text + ": not a number from " +
                       std::to_string(min) + " to " + std::to_string(max));
    return;
  }
  target = static_cast<T>(*value);
}

// A blank or missing key leaves target as it is, without a problem. A bad entry drops the whole
// list, and target again stays unchanged.
void ReadListen(const IniFile& ini, const char* key, uint16_t defaultPort,
                std::vector<ListenAddress>& target, std::vector<std::string>& problems) {
  const std::string text = ini.GetString(kSection, key);
  if (Trim(text).empty())
    return;
  const auto parsed = ParseListenAddresses(text, defaultPort);
  if (!parsed) {
    problems.push_back(std::string("[Bridge] ") + key + "=" + text +
                       ": not a list of numeric addresses with optional ports");
    return;
  }
  target = *parsed;
}

// Splits at the same separators as ParseListenAddresses, but takes words of any kind and gives an
// empty list for an empty text.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; \t", start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

void ReadCeilings(const IniFile& ini, ConnectionCeilings& ceilings,
                  std::vector<std::string>& problems) {
  BudgetLimits& budget = ceilings.budget;
  ReadLimit(ini, "MaxConnections", 1, 4096, budget.total, problems);
  ReadLimit(ini, "MaxConnectionsPerUser", 1, 4096, budget.perUser, problems);
  ReadLimit(ini, "MaxConnectionsPerNetwork", 1, 4096, budget.perNetwork, problems);
  ReadLimit(ini, "ReservedUserPlaces", 0, 4096, budget.reservedUsers, problems);
  ReadLimit(ini, "ReservedClientPlaces", 0, 4096, budget.reservedHosts, problems);
  // ReadLimit needs a plain number as its target, so the seconds are copied out and back. Starting
  // from the present value keeps it when the key is missing or bad.
  uint64_t idle = static_cast<uint64_t>(ceilings.idleTimeout.count());
  ReadLimit(ini, "IdleTimeout", 1, 86400, idle, problems);
  ceilings.idleTimeout = std::chrono::seconds(idle);
  uint64_t age = static_cast<uint64_t>(ceilings.maxStreamAge.count());
  ReadLimit(ini, "MaxStreamAge", 10, 86400, age, problems);
  ceilings.maxStreamAge = std::chrono::seconds(age);
  ceilings.reservedUsers = Words(ini.GetString(kSection, "ReservedUsers"));
  const std::string hosts = ini.GetString(kSection, "ReservedClients");
  // Parse would accept a network, but reserved places are for single hosts, so a slash is refused
  // before it is asked.
  if (hosts.find('/') != std::string::npos || !ceilings.reservedClients.Parse(hosts)) {
    problems.push_back("[Bridge] ReservedClients=" + hosts +
                       ": not a list of single numeric addresses");
    // Parse keeps the former list when it fails, so the list is emptied on purpose: after a bad
    // entry nobody has a reserved place. Parsing an empty text cannot fail.
    ceilings.reservedClients.Parse("");
  }
}

}  // namespace

// Never fails outright: an unreadable file gives the defaults and one problem. Each bad key adds a
// problem of its own, so that all of them can be shown at once.
BridgeSettings LoadBridgeSettings(const std::string& dataRoot) {
  BridgeSettings settings;
  IniFile ini;
  if (!ini.Load(files::Resolve(dataRoot, kManagerSettingsFileName))) {
    settings.problems.push_back(std::string(kManagerSettingsFileName) + " cannot be read");
    return settings;
  }
  ReadListen(ini, "NutListen", kDefaultNutPort, settings.nut, settings.problems);
  ReadListen(ini, "MetricsListen", kDefaultMetricsPort, settings.metrics, settings.problems);
  const std::string clients = ini.GetString(kSection, "AllowedClients");
  // Blank is tested first because Parse accepts an empty text and would leave a list that lets
  // nobody in. When Parse fails, the loopback default remains.
  if (!Trim(clients).empty() && !settings.allowedClients.Parse(clients)) {
    settings.problems.push_back("[Bridge] AllowedClients=" + clients +
                                ": not a list of networks such as 127.0.0.0/8");
  }
  settings.site = std::string(Trim(ini.GetString(kSection, "Site")));
  settings.monitorUser = std::string(Trim(ini.GetString(kSection, "MonitorUser")));
  // Unlike the user name, this is not trimmed here. It is the value that StoreMonitorLogin writes,
  // the result of ProtectSecret and not the password as typed.
  settings.monitorPassword = ini.GetString(kSection, "MonitorPassword");
  ReadLimit(ini, "MaxLineLength", 64, 65536, settings.maxLineLength, settings.problems);
  ReadLimit(ini, "MaxConnections", 1, 4096, settings.maxConnections, settings.problems);
  ReadLimit(ini, "MaxConnectionsPerAddress", 1, 4096, settings.maxConnectionsPerAddress,
            settings.problems);
  uint64_t idle = static_cast<uint64_t>(settings.idleTimeout.count());
  ReadLimit(ini, "IdleTimeout", 1, 86400, idle, settings.problems);
  settings.idleTimeout = std::chrono::seconds(idle);
  // Stays 0 when the key is missing or bad, the same as when 0 is written in the file.
  uint64_t maxAge = 0;
  ReadLimit(ini, "MaxAge", 0, 3600, maxAge, settings.problems);
  settings.maxAge = std::chrono::seconds(maxAge);
  // These keys are only reported, their values never read, so whoever can write the manager's file
  // cannot change the certificate or the HTTP login with it.
  for (const char* key : kSystemKeys) {
    if (ini.HasKey(kSection, key)) {
      settings.problems.push_back(std::string("[Bridge] ") + key + " in " +
                                  kManagerSettingsFileName + " is not used: it is taken only from " +
                                  kSystemSettingsPath);
    }
  }
  return settings;
}

// Adds the system file's part to settings that LoadBridgeSettings has filled; new problems join
// the same list. When the file was refused, its reason goes to httpClosed and nothing is read from
// it, so the ceilings keep their defaults.
void ApplySystemSettings(BridgeSettings& settings, const SystemSettings& system) {
  if (!system.refusal.empty()) {
    settings.httpClosed = system.refusal;
    return;
  }
  const IniFile& ini = system.ini;
  ReadCeilings(ini, settings.ceilings, settings.problems);
  settings.certificateFile = std::string(Trim(ini.GetString(kSection, "Certificate")));
  settings.keyFile = std::string(Trim(ini.GetString(kSection, "CertificateKey")));
  settings.httpUser = std::string(Trim(ini.GetString(kSection, "HttpUser")));
  settings.httpPasswordHash = std::string(Trim(ini.GetString(kSection, "HttpPasswordHash")));
  // Both empty means no TLS and both set means TLS. With just one of them HTTP is closed rather
  // than served without the encryption that was asked for.
  if (settings.certificateFile.empty() != settings.keyFile.empty()) {
    settings.httpClosed = std::string("[Bridge] Certificate and CertificateKey of ") +
                          kSystemSettingsPath + " go together, and one is missing";
  }
  if (settings.httpUser.empty() != settings.httpPasswordHash.empty()) {
    // Every request is refused then, none let through (HttpAccess).
    settings.problems.push_back(
        "[Bridge] HttpUser and HttpPasswordHash go together, one is missing; nobody can log in");
  } else if (!settings.httpPasswordHash.empty()) {
    // Reached only when user and hash are both set. CheckPasswordHash returns an empty text for a
    // usable hash and otherwise words that complete the sentence; the hash itself is not put into
    // the message.
    if (std::string why = CheckPasswordHash(settings.httpPasswordHash); !why.empty())
      settings.problems.push_back("[Bridge] HttpPasswordHash is " + why + "; nobody can log in");
  }
}

// Returns an empty text on success and otherwise the reason.
std::string StoreMonitorLogin(const std::string& dataRoot, const std::string& user,
                              const std::string& password, const std::string& keyPath) {
  // Done before the file is touched, so that a failure here leaves the old login as it was.
  const SecretResult stored = ProtectSecret(password, keyPath, MonitorPasswordBinding());
  if (!stored.value)
    return stored.error;
  const std::string path = files::Resolve(dataRoot, kManagerSettingsFileName);
  IniFile ini;
  // The file is loaded before the two keys are set because Save writes the whole of ini; starting
  // from an empty one would lose the other settings.
  if (!ini.Load(path))
    return path + " cannot be read";
  ini.SetString(kSection, "MonitorUser", user);
  ini.SetString(kSection, "MonitorPassword", *stored.value);
  if (!ini.Save(path))
    return path + " cannot be written";
  return "";
}

}  // namespace korval::bridge
