// Real processes for the kernel's system tests: a KORVALcore copied into its
// own program folder with a temporary data root, and the peers it talks to.
// Every process is ended when its owner goes, also when a test fails.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/formats/language.h"
#include "kernel/device_table.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace korval::kernel::system_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;
using korval::testing::WaitFor;

// A child process with stdout and stderr in one log file; SIGTERM, then
// SIGKILL, when the object goes.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& log,
          std::vector<std::string> extraEnvironment = {}) {
    std::vector<char*> args;
    for (std::string& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = std::move(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reaps the child once it has ended, so that its id is never signalled afterwards.
  bool Running() {
    if (pid_ <= 0)
      return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
      return true;
    Reaped(status);
    return false;
  }
  void Signal(int signal) {
    if (Running())
      kill(pid_, signal);
  }
  // Ends the process (SIGTERM, SIGKILL after 5 s); its exit status, or nullopt
  // when a signal ended it.
  std::optional<int> Stop() {
    if (Running()) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (Running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
      }
      if (Running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        Reaped(status);
      }
    }
    return exitStatus_;
  }

 private:
  void Reaped(int status) {
    if (WIFEXITED(status))
      exitStatus_ = WEXITSTATUS(status);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// An snmpd of net-snmp bound to address:161, with the given extra lines of
// configuration (sysName, override directives).
class Snmpd {
 public:
  Snmpd(const fs::path& folder, const std::string& address, const std::string& configuration) {
    const fs::path work = folder / ("snmpd-" + address);
    fs::create_directories(work / "persist");
    PutBytes(work / "snmpd.conf", "agentaddress udp:" + address + ":161\n" +
                                      "rocommunity public 127.0.0.0/8\n" +
                                      "dontLogTCPWrappersConnects yes\n" + configuration);
    log_ = work / "snmpd.log";
    process_.emplace(std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c",
                                              (work / "snmpd.conf").string(), "-Lo", "-p",
                                              (work / "snmpd.pid").string()},
                     log_,
                     std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + (work / "persist").string(),
                                              "MIBS=", "MIBDIRS=/nonexistent"});
  }
  Process& process() { return *process_; }
  std::string Log() const { return GetBytes(log_); }

 private:
  fs::path log_;
  std::optional<Process> process_;
};

// KORVALcore copied alone into a program folder, with the language files and a
// "UserPath.dat" that names a data root beside it.
class KernelProcess {
 public:
  KernelProcess(const fs::path& folder, uint16_t groupPort, const std::vector<std::string>& devices,
                const std::vector<std::string>& names)
      : program_(folder / "prog"), dataRoot_(folder / "data"), port_(groupPort) {
    fs::create_directories(program_);
    const fs::path bin = KORVAL_BIN_DIR;
    fs::copy_file(bin / "KORVALcore", program_ / "KORVALcore");
    for (const char* language : {"English.txt", "Russian.txt", "Chinese.txt", "Chinese_s.txt"}) {
      if (fs::exists(bin / language))
        fs::copy_file(bin / language, program_ / language);
    }
    PutBytes(program_ / "UserPath.dat", dataRoot_.string() + "/\r\n,");
    std::string deviceLines;
    std::string nameLines;
    for (const std::string& d : devices)
      deviceLines += d + "\r\n";
    for (const std::string& n : names)
      nameLines += n + "\r\n";
    PutBytes(Group() / "IPList.txt", deviceLines);
    PutBytes(Group() / "UPSNameList.txt", nameLines);
    texts_ = LanguageFile::Load((program_ / "English.txt").string());
  }

  void Start() {
    process_.emplace(
        std::vector<std::string>{(program_ / "KORVALcore").string(), std::to_string(port_)},
        program_ / "KORVALcore.log");
  }
  Process& process() { return *process_; }

  fs::path Group() const { return dataRoot_ / std::to_string(port_); }
  const fs::path& DataRoot() const { return dataRoot_; }
  std::string Text(const char* key) const { return texts_.Get(key); }
  std::string Log() const { return GetBytes(program_ / "KORVALcore.log"); }
  std::string Events() const { return GetBytes(dataRoot_ / "LastEvent.Txt"); }

  // Record of a device from "DisData.Dat"; nullopt until the file holds the table.
  std::optional<DeviceRecord> Record(size_t device) const {
    const std::string bytes = GetBytes(Group() / "DisData.Dat");
    if (bytes.size() != kDisplayFileSize)
      return std::nullopt;
    std::array<uint8_t, kDeviceRecordSize> raw{};
    for (size_t i = 0; i < kDeviceRecordSize; ++i) {
      raw[i] = static_cast<uint8_t>(bytes[device * kDeviceRecordSize + i]);
    }
    return DecodeDeviceRecord(raw);
  }

  // Lines of "LastEvent.Txt" for this name and event text.
  size_t EventLines(const std::string& name, const std::string& text) const {
    return CountLines(DataRoot() / "LastEvent.Txt", "  " + name + " >>  " + text);
  }
  // Lines of this month's event log of the group for this name and text.
  size_t MonthlyLines(const std::string& name, const std::string& text) const {
    const std::string file = FormatYyyyMm(SystemClock().Now()) + ".CSV";
    return CountLines(Group() / file, name + ",", "," + text);
  }

 private:
  static size_t CountLines(const fs::path& path, const std::string& part,
                           const std::string& ending = "") {
    std::istringstream in(GetBytes(path));
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const bool ends = line.size() >= ending.size() &&
                        line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
      count += line.find(part) != std::string::npos && ends;
    }
    return count;
  }

  fs::path program_;
  fs::path dataRoot_;
  uint16_t port_;
  LanguageFile texts_;
  std::optional<Process> process_;
};

inline bool Privileged() {
  return geteuid() == 0;
}

}  // namespace korval::kernel::system_testing
