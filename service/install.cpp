/*
 * Registers the service with systemd and takes the registration back. InstallService goes through
 * account, keys, UserPath.dat and unit file before it asks systemd to reload, enable and start.
 * Errors travel as strings, empty meaning success, and the first one ends the run, except that the
 * result of the start is not looked at. Earlier steps are not undone; a second run passes over an
 * account or UserPath.dat that is already there.
 */
#include "service/install.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/platform/secret.h"
#include "common/formats/userpath.h"
#include "service/service.h"

namespace korval::service {
namespace {

// ExecStart= takes the path quoted; "%" would start a specifier.
std::string QuotedForUnit(const std::string& path) {
  // The path /opt/a"b%c comes out as "/opt/a\"b%%c", with the outer quotes included.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"')
      quoted += '\\';
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// Runs an administration program and waits for it; why it failed, or empty.
std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  return platform::RunAndWait(program, arguments).error;
}

std::string Failed(const std::string& step, const platform::SystemdResult& result) {
  return result.ok() ? std::string() : step + ": " + result.error;
}

}  // namespace

std::string UnitFileText(const std::string& programPath) {
  // Unsigned, because as negative signed values the bytes of UTF-8 letters would fall below 0x20
  // and be refused as control characters.
  for (unsigned char c : programPath)
    if (c < 0x20 || c == 0x7F)
      return {};  // a line end would end ExecStart= and start another setting
  if (programPath.empty() || programPath[0] != '/')
    return {};
  // The leading 2 of the directory mode hands the directory's group on to new files, and the umask
  // leaves that group its write access while it shuts out all others.
  return std::string("[Unit]\n") + "Description=" + kServiceName + "\n" +
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         QuotedForUnit(programPath) + "\n" + "User=" + kServiceAccount + "\n" +
         "Group=" + kServiceAccount + "\n" +
         "StateDirectory=KORVALdesk\n"
         "StateDirectoryMode=2770\n"
         "UMask=0007\n"
         "# The kernels and a running Herald live on when the service stops.\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string InstallService(platform::Systemd& systemd, const InstallTarget& target) {
  // Made first, so that an unusable path is refused before anything on the system is changed.
  const std::string unit = UnitFileText(target.programPath);
  if (unit.empty())
    return "Program path cannot be written into a unit: " + target.programPath;
  if (target.createAccount) {
    if (std::string error = EnsureServiceAccount(); !error.empty())
      return error;
  }
  // After the account: the private half belongs to the service's user.
  if (!target.secretKeyPath.empty()) {
    if (std::string error = EnsureSealKeys(target.secretKeyPath); !error.empty())
      return "Cannot make the key pair of the stored passwords: " + error;
  }
  const std::string userPath = files::Resolve(target.programFolder, kUserPathFileName);
  // An existing file is kept as it is; the data root and list separator of the target count only
  // when it is created here.
  if (!files::Exists(userPath)) {
    if (!CreateUserPath(target.programFolder, target.dataRoot, target.listSeparator))
      return "Cannot create file \"" + userPath + "\": " + std::strerror(errno);
    chmod(userPath.c_str(), 0644);  // no secret; the desktop programs read it
  }
  const std::string unitPath = target.unitFolder + kUnitName;
  if (!files::WriteFile(unitPath, unit))
    return "Cannot write \"" + unitPath + "\": " + std::strerror(errno);
  chmod(unitPath.c_str(), 0644);
  // The reload follows the write, so that systemd knows the new text when the unit is started
  // below.
  if (std::string error = Failed("Reload", systemd.Reload()); !error.empty())
    return error;
  if (std::string error = Failed("Enable", systemd.EnableUnitFiles({kUnitName})); !error.empty())
    return error;
  systemd.StartUnit(kUnitName);  // a failed start after install is ignored
  return {};
}

// The account, the key pair and UserPath.dat stay, so a later install finds them again.
std::string UninstallService(platform::Systemd& systemd, const InstallTarget& target) {
  if (std::string error = Failed("Disable", systemd.DisableUnitFiles({kUnitName})); !error.empty())
    return error;
  const std::string unitPath = target.unitFolder + kUnitName;
  // A unit file that is already gone counts as removed, and the reload still follows.
  if (unlink(unitPath.c_str()) != 0 && errno != ENOENT)
    return "Cannot remove \"" + unitPath + "\": " + std::strerror(errno);
  return Failed("Reload", systemd.Reload());
}

// The group comes first because useradd is given it by name with --gid. Each is looked up
// separately, so where only the user is missing, only the user is created.
std::string EnsureServiceAccount() {
  if (getgrnam(kServiceAccount) == nullptr) {
    if (std::string error = RunProgram("/usr/sbin/groupadd", {"--system", kServiceAccount});
        !error.empty())
      return error;
  }
  if (getpwnam(kServiceAccount) == nullptr) {
    return RunProgram("/usr/sbin/useradd", {"--system", "--gid", kServiceAccount,
                       "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                       "/usr/sbin/nologin", kServiceAccount});
  }
  return {};
}

}  // namespace korval::service
