/*
 * Answers the command lines of NUT clients, with one NutSession per connection. Handle splits a
 * line into words, finds the command in a table and calls its handler, whose Reply holds the text
 * and, for some commands, the start of TLS or a time to hold the answer until. A session remembers
 * its user name, password and login; the device list, the logins and the failed logins are shared
 * through NutContext. USERNAME and PASSWORD must come before LOGIN, in either order, and a login
 * lasts until the session is destroyed.
 */
#include "bridge/nut_session.h"

#include <algorithm>
#include <cctype>

#include "bridge/ascii_text.h"
#include "bridge/variables.h"

namespace korval::bridge {
namespace {

// Clients and exporters look for "upsd VERSION - " to know a NUT server; the
// bridge speaks what upsd 2.8.0 speaks.
constexpr const char* kVersionText =
    "KORVALbridge, NUT-compatible upsd 2.8.0 - NUT network protocol 1.3 for KORVALdesk";
constexpr const char* kHelpText =
    "Commands: HELP VER NETVER GET LIST USERNAME PASSWORD LOGIN LOGOUT STARTTLS";

// Goes through unsigned char because std::toupper is undefined for most negative values, which
// bytes above 0x7F have where char is signed.
std::string Upper(std::string_view word) {
  std::string text(word);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Error(const char* code) {
  return std::string("ERR ") + code + "\n";
}

// Compares without leaving a timing trace of where the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // Different lengths must count from the start: the loop sees only a.size() bytes, so ab against
  // abc would otherwise pass. Bytes of a past the end of b are compared with 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// NUT clients take printable ASCII only.
std::string Description(const UpsDevice& device) {
  const std::string& name = device.displayName.empty() ? device.address : device.displayName;
  return AsciiText(name) + " (group " + std::to_string(device.group) + ", " + device.address + ")";
}

// Variable names without regard to case, as upsd compares them.
const NutVariable* FindVariable(const std::vector<NutVariable>& variables,
                                const std::string& name) {
  for (const NutVariable& v : variables) {
    if (SameNutName(v.name, name))
      return &v;
  }
  return nullptr;
}

// USERNAME and PASSWORD are taken once per connection.
std::string SetOnce(std::optional<std::string>& slot, const std::string& value,
                    const char* alreadySet) {
  if (slot)
    return Error(alreadySet);
  slot = value;
  return "OK\n";
}

// A command whose handler checks its words itself.
constexpr size_t kAnyWords = 0;

// LOGIN failures of an address that are answered at once; after them, one a second.
constexpr size_t kFreeLoginFailures = 3;
constexpr std::chrono::seconds kLoginFailureDelay{1};
// An address without a failure for this long starts afresh, and the table
// of addresses stays bounded whoever tries.
constexpr std::chrono::minutes kLoginFailureMemory{15};
constexpr size_t kMaxFailingAddresses = 4096;

// Makes room for one new address, so call it before an insert and hold no iterator into the map
// across it. First the entries go whose last failure is over 15 minutes old and whose nextAnswer
// has passed; if 4096 or more remain, those with the oldest last failure follow until 4095 are
// left.
void ForgetOldFailures(std::map<std::string, NutContext::LoginFailures>& failures, SteadyTime now) {
  std::erase_if(failures, [now](const auto& entry) {
    return now - entry.second.last > kLoginFailureMemory && now >= entry.second.nextAnswer;
  });
  while (failures.size() >= kMaxFailingAddresses) {
    auto oldest = failures.begin();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->second.last < oldest->second.last)
        oldest = it;
    }
    failures.erase(oldest);
  }
}

}  // namespace

// A backslash takes the next character as it is, inside quotes and outside; at the very end of the
// line it stands for itself. Quotes may open in mid-word: a"b c"d is the one word ab cd.
std::optional<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks a word even when nothing stands between the quotes, so "" gives an empty word
      // instead of none.
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord)
        words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted)
    return std::nullopt;
  if (inWord)
    words.push_back(std::move(word));
  return words;
}

// Control characters become a question mark, so a line break in a value cannot end the reply line.
// The backslash in front of a quote or backslash is added first and the character itself follows
// below: a"b is sent as "a\"b".
std::string Quote(std::string_view value) {
  std::string text = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      text += '\\';
    // C1 controls as UTF-8 (U+0080-U+009F) and as single bytes.
    const bool c1 = byte == 0xC2 && i + 1 < value.size() &&
                    static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(value[i + 1]) < 0xA0;
    if (c1) {
      text += '?';
      ++i;
    } else {
      text += byte < 0x20 || (byte >= 0x7F && byte < 0xA0) ? '?' : c;
    }
  }
  return text + "\"";
}

NutSession::NutSession(NutContext& context, std::string peer)
    : context_(context), peer_(std::move(peer)) {}

NutSession::~NutSession() {
  if (!loggedInTo_)
    return;
  // Removes one entry only: the same peer may hold several sessions on this UPS, each with its own
  // entry. The loop must also stop there, since erase makes its iterator invalid.
  auto [first, last] = context_.logins.equal_range(*loggedInTo_);
  for (auto it = first; it != last; ++it) {
    if (it->second == peer_) {
      context_.logins.erase(it);
      break;
    }
  }
}

struct NutSession::Command {
  std::string_view name;  // in capitals; clients may write any case
  size_t words;           // with the command itself; kAnyWords where the handler checks
  Reply (NutSession::*handle)(const Words& words);
};

const NutSession::Command* NutSession::FindCommand(std::string_view name) {
  static constexpr Command kCommands[] = {
      {"VER", kAnyWords, &NutSession::Version},
      {"NETVER", kAnyWords, &NutSession::NetworkVersion},
      {"PROTVER", kAnyWords, &NutSession::NetworkVersion},
      {"HELP", kAnyWords, &NutSession::Help},
      {"GET", kAnyWords, &NutSession::Get},
      {"LIST", kAnyWords, &NutSession::List},
      {"USERNAME", 2, &NutSession::Username},
      {"PASSWORD", 2, &NutSession::Password},
      {"LOGIN", kAnyWords, &NutSession::Login},
      {"LOGOUT", kAnyWords, &NutSession::Logout},
      {"STARTTLS", kAnyWords, &NutSession::StartTls},
      // The bridge only reads what the kernels know; it never changes a device.
      {"SET", kAnyWords, &NutSession::Refuse},
      {"INSTCMD", kAnyWords, &NutSession::Refuse},
      {"FSD", kAnyWords, &NutSession::Refuse},
      {"PRIMARY", kAnyWords, &NutSession::Refuse},
      {"MASTER", kAnyWords, &NutSession::Refuse},
  };
  for (const Command& command : kCommands) {
    if (command.name == name)
      return &command;
  }
  return nullptr;
}

NutSession::Reply NutSession::Handle(std::string_view line) {
  // Clients may end a line with CR LF; a CR left on would become part of the last word.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  const auto words = SplitWords(line);
  if (!words)
    return {Error("INVALID-ARGUMENT")};
  if (words->empty())
    return {};
  const Command* command = FindCommand(Upper(words->front()));
  if (command == nullptr)
    return {Error("UNKNOWN-COMMAND")};
  // This count is what lets Username and Password read words[1] without a check of their own.
  // Handlers get the words as typed; only the lookup used capitals.
  if (command->words != kAnyWords && words->size() != command->words)
    return {Error("INVALID-ARGUMENT")};
  return (this->*command->handle)(*words);
}

NutSession::Reply NutSession::Version(const Words&) {
  return {std::string(kVersionText) + "\n"};
}

NutSession::Reply NutSession::NetworkVersion(const Words&) {
  return {std::string(kNetworkProtocolVersion) + "\n"};
}

NutSession::Reply NutSession::Help(const Words&) {
  return {std::string(kHelpText) + "\n"};
}

NutSession::Reply NutSession::Username(const Words& words) {
  return {SetOnce(user_, words[1], "ALREADY-SET-USERNAME")};
}

NutSession::Reply NutSession::Password(const Words& words) {
  return {SetOnce(password_, words[1], "ALREADY-SET-PASSWORD")};
}

NutSession::Reply NutSession::Logout(const Words&) {
  return {"OK Goodbye\n", true};
}

// The bridge sends the reply in the plain, then takes the TLS handshake and
// throws away whatever the client sent after this line before it.
NutSession::Reply NutSession::StartTls(const Words&) {
  if (!context_.tlsAvailable)
    return {Error("FEATURE-NOT-CONFIGURED")};
  if (secure_)
    return {Error("ALREADY-SSL-MODE")};
  // Set before the handshake has taken place, so a second STARTTLS is refused from here on.
  secure_ = true;
  Reply reply("OK STARTTLS\n");
  reply.startTls = true;
  return reply;
}

NutSession::Reply NutSession::Refuse(const Words&) {
  return {Error("ACCESS-DENIED")};
}

// error is filled only on a miss. The pointer leads into the shared device list, which must not
// change while a handler works with it.
const UpsDevice* NutSession::FindUps(const std::string& name, std::string& error) {
  const UpsDevice* device = context_.devices().Find(name);
  if (device == nullptr)
    error = Error("UNKNOWN-UPS");
  return device;
}

NutSession::Reply NutSession::Get(const Words& words) {
  // TRACKING is handled first because it names no UPS and is valid with two words, which the check
  // below would refuse.
  if (words.size() >= 2 && Upper(words[1]) == "TRACKING") {
    // Nothing is ever commanded through the bridge, so nothing is tracked.
    if (words.size() == 2)
      return {"OFF\n"};
    return words.size() == 3 ? Error("FEATURE-NOT-CONFIGURED") : Error("INVALID-ARGUMENT");
  }
  if (words.size() < 3)
    return Error("INVALID-ARGUMENT");
  const std::string what = Upper(words[1]);
  const std::string& ups = words[2];
  const bool wantsVariable = what == "VAR" || what == "TYPE" || what == "DESC";
  // Counts the command too: GET VAR with a UPS and a variable is 4 words, GET UPSDESC with a UPS
  // is 3. The count is checked before the device is looked up, so words[3] exists where it is read
  // below.
  const size_t expected = wantsVariable || what == "CMDDESC" ? 4 : 3;
  if (what != "UPSDESC" && what != "NUMLOGINS" && !wantsVariable && what != "CMDDESC")
    return Error("INVALID-ARGUMENT");
  if (words.size() != expected)
    return Error("INVALID-ARGUMENT");
  std::string error;
  const UpsDevice* device = FindUps(ups, error);
  if (device == nullptr)
    return error;
  if (what == "UPSDESC")
    return "UPSDESC " + ups + " " + Quote(Description(*device)) + "\n";
  if (what == "NUMLOGINS")
    return "NUMLOGINS " + ups + " " + std::to_string(context_.logins.count(device->upsName)) + "\n";
  if (what == "CMDDESC")
    return Error("CMD-NOT-SUPPORTED");
  // The answers above need no device data and also work while it is missing; from here on the
  // record is read.
  if (!device->hasData)
    return Error("DATA-STALE");
  const auto variables = DeviceVariables(*device, context_.clock->Now());
  const NutVariable* variable = FindVariable(variables, words[3]);
  if (variable == nullptr)
    return Error("VAR-NOT-SUPPORTED");
  // Replies repeat the names as the client wrote them, as upsd does: clients compare them.
  const std::string head = what + " " + ups + " " + words[3] + " ";
  if (what == "VAR")
    return head + Quote(variable->value) + "\n";
  if (what == "TYPE")
    return head + (variable->number ? "NUMBER" : "STRING:64") + "\n";
  return head + Quote("Description unavailable") + "\n";
}

NutSession::Reply NutSession::List(const Words& words) {
  if (words.size() < 2)
    return Error("INVALID-ARGUMENT");
  const std::string what = Upper(words[1]);
  if (what == "UPS") {
    if (words.size() != 2)
      return Error("INVALID-ARGUMENT");
    std::string text = "BEGIN LIST UPS\n";
    for (const UpsDevice& device : context_.devices().devices)
      text += "UPS " + device.upsName + " " + Quote(Description(device)) + "\n";
    return text + "END LIST UPS\n";
  }
  const bool perVariable = what == "ENUM" || what == "RANGE";
  if (what != "VAR" && what != "RW" && what != "CMD" && what != "CLIENT" && !perVariable)
    return Error("INVALID-ARGUMENT");
  if (words.size() != (perVariable ? 4u : 3u))
    return Error("INVALID-ARGUMENT");
  const std::string& ups = words[2];
  std::string error;
  const UpsDevice* device = FindUps(ups, error);
  if (device == nullptr)
    return error;
  const std::string subject = what + " " + ups + (perVariable ? " " + words[3] : "");
  std::string body;
  // RW, CMD and CLIENT are answered without device data. ENUM and RANGE need it only to tell an
  // unknown variable from a known one, whose list is empty.
  if (what == "VAR" || perVariable) {
    if (!device->hasData)
      return Error("DATA-STALE");
    const auto variables = DeviceVariables(*device, context_.clock->Now());
    if (perVariable && FindVariable(variables, words[3]) == nullptr)
      return Error("VAR-NOT-SUPPORTED");
    if (what == "VAR") {
      for (const NutVariable& v : variables)
        body += "VAR " + ups + " " + v.name + " " + Quote(v.value) + "\n";
    }
  } else if (what == "CLIENT") {
    auto [first, last] = context_.logins.equal_range(device->upsName);
    for (auto it = first; it != last; ++it)
      body += "CLIENT " + ups + " " + it->second + "\n";
  }
  // RW and CMD stay empty: nothing can be set or commanded through the bridge.
  return "BEGIN LIST " + subject + "\n" + body + "END LIST " + subject + "\n";
}

NutSession::Reply NutSession::Login(const Words& words) {
  if (loggedInTo_)
    return Error("ALREADY-LOGGED-IN");
  if (words.size() != 2)
    return Error("INVALID-ARGUMENT");
  if (!user_)
    return Error("USERNAME-REQUIRED");
  if (!password_)
    return Error("PASSWORD-REQUIRED");
  std::string error;
  const UpsDevice* device = FindUps(words[1], error);
  if (device == nullptr)
    return error;
  // Needed because empty configured texts would match an empty USERNAME and PASSWORD.
  const bool configured = !context_.monitorUser.empty() && !context_.monitorPassword.empty();
  const bool userMatches = SameSecret(*user_, context_.monitorUser);
  const bool passwordMatches = SameSecret(*password_, context_.monitorPassword);
  const SteadyTime now = context_.clock->Monotonic();
  auto& failures = context_.loginFailures;
  // Failures are kept per peer in the shared context, so a new connection does not reset the
  // count.
  auto known = failures.find(peer_);
  Reply reply;
  if (known != failures.end() && known->second.count >= kFreeLoginFailures) {
    // Every answer, right or wrong, waits its turn: guessing gets one try a second.
    const SteadyTime at = std::max(now, known->second.nextAnswer);
    // Each answer books the next slot a second later: with nextAnswer at 1.2 s, tries at 0.3 s and
    // 0.4 s are held until 1.2 s and 2.2 s.
    known->second.nextAnswer = at + kLoginFailureDelay;
    reply.holdUntil = at;
  }
  if (!configured || !userMatches || !passwordMatches) {
    // Cleaning up only when the peer has no entry keeps known valid: it is the end iterator here
    // and is set anew by emplace.
    if (known == failures.end()) {
      ForgetOldFailures(failures, now);
      known = failures.emplace(peer_, NutContext::LoginFailures{}).first;
    }
    NutContext::LoginFailures& entry = known->second;
    ++entry.count;
    entry.last = now;
    // Starts the queue at the third failure: one at 0.2 s sets nextAnswer to 1.2 s. Later failures
    // have already moved it above, and setting it again could shorten the wait.
    if (entry.count == kFreeLoginFailures)
      entry.nextAnswer = now + kLoginFailureDelay;
    reply.text = Error("ACCESS-DENIED");
    return reply;
  }
  // A right login wipes the peer's failures, even when its own answer is held.
  if (known != failures.end())
    failures.erase(known);
  // Stored under the device's upsName, not the client's spelling, so that the destructor,
  // NUMLOGINS and LIST CLIENT find it. It counts at once, also while the OK is held back.
  loggedInTo_ = device->upsName;
  context_.logins.emplace(device->upsName, peer_);
  reply.text = "OK\n";
  return reply;
}

}  // namespace korval::bridge
