// korvalctl mail: the [Email] settings without the mail dialog, for a server
// without a desktop. "show" lists them and says which TLS the port and
// UsePasd give (there is no key of its own for it: Herald decides by them);
// "set" writes them as the dialog does, through the suite's one writer of
// "KORVALManager.ini"; "test" asks the service for a test mail and waits for
// its outcome, as the dialog's "Mail Test" does.
#include <chrono>
#include <ostream>

#include "common/formats/command_record.h"
#include "common/formats/command_writer.h"
#include "common/formats/data_root.h"
#include "common/formats/mail_handover.h"
#include "common/formats/manager_settings.h"
#include "common/model/operator_text.h"
#include "common/platform/files.h"
#include "korvalctl/context.h"
#include "korvalctl/setting_table.h"

namespace korval::ctl {
namespace {

constexpr const char* kMailHelp = R"(usage: korvalctl mail show [--json]
       korvalctl mail set OPTION VALUE ...
       korvalctl mail test

The mail settings ([Email] of "KORVALManager.ini"), as the mail dialog
("Herald" without arguments) edits them.

show lists the keys with their values and defaults, and which TLS the port
and UsePasd give: port 465 TLS from the first byte; another port with
--use-pasd 1 STARTTLS (the password only inside verified TLS); another port
with --use-pasd 0 plain SMTP without login.

set takes one or more of these; every value is checked before anything is
written, and a wrong one writes nothing (exit status 2):
  --enable 0|1           1 mails each new event (the service reads it)
  --smtp HOST            the mail server: host name or numeric address
  --port PORT            its TCP port (1 to 65535; default 25, 465 TLS)
  --use-pasd 0|1         1 logs in with --user-name and the stored password
  --user-name NAME       the user name of the login
  --sender ADDRESS       the sender address (ups@example.org)
  --send-to ADDRESSES    recipients separated by commas, each bare or as
                         "Name <address>"
  --table-format 0|1     0 an HTML table, 1 plain text
  --ca-file PATH         trusted certificates (PEM) of a private mail server;
                         "" the system's roots
  --events CODES         event codes mailed, codes and ranges ("1-7,20"), all
  --digest-seconds N     seconds further events wait for the next mail (0 to
                         3600, default 10)
  --repeat-minutes N     a standing condition is mailed again at most this
                         often (0 to 10080, default 60)
Then service command 5 makes the service read them. The password is stored
with korvalctl settings password mail; it is bound to the server, port, user
name and CA file, so set those first and store it again after changing one.

test posts service command 5, waits until the service has taken it, posts
command 4 (the test mail) and waits up to 90 s for its outcome. Exit status
0 when the test mail was sent, 1 when it was not, when mail is off or when
the service did not answer.
)";

constexpr std::chrono::milliseconds kTakeWait{3000};
constexpr std::chrono::milliseconds kOutcomeWait{90000};
constexpr std::chrono::milliseconds kLookEvery{100};

ShowExtra TlsLine(const IniFile& ini) {
  const EmailRecord mail = ReadEmailRecord(ini);
  const std::string port = std::to_string(mail.Port);
  std::string tls;
  if (mail.Port == 465) {
    tls = "TLS from the first byte (port 465); the certificate is verified";
  } else if (mail.UsePasd == 1) {
    tls = "STARTTLS on port " + port +
          " (UsePasd 1); the password only inside verified TLS, without STARTTLS no login";
  } else {
    tls = "none: plain SMTP on port " + port + " without login (UsePasd 0)";
  }
  return {{"tls", tls}};
}

// Waits up to limit until done() holds, looking every 100 ms; the clock and
// the pause come from the environment, so that tests do not sleep.
template <typename Done>
bool WaitUntil(const Context& ctx, std::chrono::milliseconds limit, Done done) {
  const SystemClock systemClock;
  const Clock& clock = ctx.env.clock != nullptr ? *ctx.env.clock : systemClock;
  const Sleeper sleeper = ctx.env.sleep ? Sleeper(ctx.env.sleep) : RealSleeper();
  const SteadyTime start = clock.Monotonic();
  while (!done()) {
    if (clock.Monotonic() - start >= limit)
      return false;
    sleeper(kLookEvery);
  }
  return true;
}

int MailTest(const Context& ctx) {
  const std::string command = files::Resolve(ctx.dataRoot, kCommandFileName);
  const std::string outcomeFile = files::Resolve(ctx.dataRoot, kMailTestFile);
  const auto taken = [&] { return !files::Exists(command); };
  const char* const noAnswer = "the service did not answer: is it running?";
  // The service takes one command file a second, and a second write would
  // overwrite the first: each command waits for the one before.
  if (!WaitUntil(ctx, kTakeWait, taken))
    return Failed(ctx, noAnswer);
  if (!PostServiceCommand(ctx, kReloadMailSwitch))
    return kExitFailed;
  if (!WaitUntil(ctx, kTakeWait, taken))
    return Failed(ctx, noAnswer);
  // An outcome left by an earlier test is no answer to this one.
  files::Remove(outcomeFile);
  if (!PostServiceCommand(ctx, kTestMail))
    return kExitFailed;
  ctx.out() << "posted service command 4: waiting for the test mail\n";
  std::optional<MailResult> result;
  WaitUntil(ctx, kOutcomeWait, [&] {
    if (const auto text = files::ReadFile(outcomeFile))
      result = ParseResult(*text);
    return result.has_value();
  });
  if (!result)
    return Failed(ctx, noAnswer);
  if (result->reply == kMailIsOff)
    return Failed(ctx, "mail is off: korvalctl mail set --enable 1");
  std::string refused;
  for (const RecipientResult& r : result->recipients) {
    if (r.code != 0 && (r.code < 200 || r.code >= 300))
      refused += "\n  refused " + Printable(r.address) + ": " + Printable(r.reply);
  }
  if (result->outcome == MailOutcome::Sent) {
    ctx.out() << "the test mail has been sent: " << Printable(result->reply) << refused << "\n";
    return kExitOk;
  }
  return Failed(ctx, "the test mail was not sent: " + Printable(result->reply) + refused);
}

}  // namespace

int MailCommand(const Context& ctx, Args& args) {
  if (args.WantsHelp()) {
    ctx.out() << kMailHelp;
    return kExitOk;
  }
  if (args.empty()) {
    ctx.err() << kMailHelp;
    return kExitUsage;
  }
  const std::string action = args.take();
  if (action == "show")
    return ShowSettings(ctx, args, "Email", TlsLine);
  if (action == "set") {
    const auto changes = ParseOptions(ctx, args, "mail set");
    return changes ? WriteChanges(ctx, *changes) : kExitUsage;
  }
  if (action == "test") {
    if (!args.empty())
      return Usage(ctx, "usage: mail test");
    return MailTest(ctx);
  }
  return Usage(ctx, "unknown mail action " + Quoted(action) + " (see mail --help)");
}

}  // namespace korval::ctl
