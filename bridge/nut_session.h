// One client of the NUT network protocol (RFC 9271), as a line in, reply out
// machine without any I/O. The bridge reads and never writes: every command
// that would change something (SET, INSTCMD, FSD, PRIMARY) is refused with
// ACCESS-DENIED, and a device without data answers DATA-STALE.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/devices.h"
#include "common/base/clock.h"

namespace korval::bridge {

inline constexpr const char* kNetworkProtocolVersion = "1.3";

// What every session of a server shares.
struct NutContext {
  // The devices, read again at most once a second.
  std::function<const DeviceView&()> devices;
  const Clock* clock = nullptr;
  // The one monitor login; an empty user or password lets nobody log in.
  std::string monitorUser;
  std::string monitorPassword;  // plain
  // Peers logged in to each UPS name, for NUMLOGINS and LIST CLIENT.
  std::multimap<std::string, std::string> logins;
  // LOGIN failures of each client address: after the third, each further
  // LOGIN from there is answered a second after the one before it.
  struct LoginFailures {
    size_t count = 0;
    SteadyTime nextAnswer{};
    SteadyTime last{};
  };
  std::map<std::string, LoginFailures> loginFailures;
  // The listener has a certificate: STARTTLS is offered.
  bool tlsAvailable = false;
};

// Splits a command line into words as NUT clients write them: blanks separate,
// "double quotes" hold blanks, a backslash takes the next character as it is.
// nullopt when a quote is not closed.
std::optional<std::vector<std::string>> SplitWords(std::string_view line);
// value in double quotes with '"' and '\' escaped; control characters (C0,
// DEL, C1 as UTF-8 or as single bytes) become '?'.
std::string Quote(std::string_view value);

class NutSession {
 public:
  NutSession(NutContext& context, std::string peer);
  ~NutSession();
  NutSession(const NutSession&) = delete;
  NutSession& operator=(const NutSession&) = delete;

  struct Reply {
    Reply(std::string t = {}, bool c = false) : text(std::move(t)), close(c) {}  // NOLINT
    std::string text;    // whole lines, each ended by "\n"; may be empty
    bool close = false;  // after LOGOUT: close once the text is sent
    // Not to be sent before then (a LOGIN after failures from the same
    // address); nothing else of the connection is answered meanwhile.
    std::optional<SteadyTime> holdUntil;
    // After STARTTLS: once text is sent, the connection goes over to TLS.
    bool startTls = false;
  };
  // One line without its line end.
  Reply Handle(std::string_view line);

 private:
  using Words = std::vector<std::string>;
  // One row of the command table; the table is in FindCommand.
  struct Command;
  static const Command* FindCommand(std::string_view name);

  // The handlers, each given the whole line as words, the command first.
  Reply Version(const Words& words);
  Reply NetworkVersion(const Words& words);
  Reply Help(const Words& words);
  Reply Get(const Words& words);
  Reply List(const Words& words);
  Reply Username(const Words& words);
  Reply Password(const Words& words);
  Reply Login(const Words& words);
  Reply Logout(const Words& words);
  Reply StartTls(const Words& words);
  Reply Refuse(const Words& words);

  const UpsDevice* FindUps(const std::string& name, std::string& error);

  NutContext& context_;
  const std::string peer_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> loggedInTo_;
  bool secure_ = false;
};

}  // namespace korval::bridge
