// Real peers for the mail tests: the SMTP server of smtp_server.py (aiosmtpd)
// on a loopback address of the test's own, test certificates made with the
// openssl tool, and Herald copied alone into a program folder of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace korval::testing {

using namespace std::chrono_literals;

// A child process from an argument vector, with the environment given.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& output = "/dev/null", const std::string& workingFolder = "") {
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0)
        _exit(126);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int number) const { kill(pid_, number); }
  // The exit status (128 + signal when killed), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Why the SMTP server cannot run here, or empty when it can.
inline std::string SmtpServerMissing() {
  if (access("/usr/bin/python3", X_OK) != 0)
    return "/usr/bin/python3 is not installed";
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
    return "python3-aiosmtpd is not installed";
  if (std::system("openssl version >/dev/null 2>&1") != 0)
    return "openssl is not installed";
  return {};
}

// 127.x.y.z of this test alone: tests run side by side as processes, and each
// may listen on port 465.
inline std::string OwnLoopbackAddress() {
  static int counter = 0;
  const unsigned pid = unsigned(getpid());
  return "127." + std::to_string(100 + (counter++ % 150)) + "." +
         std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}

// A test CA and a server certificate for one host (an IP address here).
struct Certificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

inline Certificates MakeCertificates(const std::string& folder, const std::string& certifiedIp) {
  Certificates made{folder + "ca.pem", folder + "server.pem", folder + "server.key"};
  std::ofstream(folder + "ext.cnf") << "subjectAltName=IP:" << certifiedIp << "\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands =
      "cd '" + folder + "' && openssl req -x509" + ec +
      " -subj '/CN=Herald Test CA' -days 2 -keyout ca.key -out ca.pem"
      " && openssl req" +
      ec + " -subj '/CN=" + certifiedIp +
      "' -keyout server.key -out server.csr"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem";
  if (std::system(("(" + commands + ") >'" + folder + "openssl.log' 2>&1").c_str()) != 0)
    return {};
  return made;
}

// One received mail: the envelope and header fields, and the decoded body.
struct ReceivedMail {
  std::map<std::string, std::string> fields;
  std::string body;
  std::string Field(const std::string& name) const {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  }
};

class SmtpServer {
 public:
  // options: the command-line options of smtp_server.py after --host/--port/--out.
  SmtpServer(const std::string& host, int port, const std::vector<std::string>& options,
             const std::string& folder)
      : out_(folder + "mails/") {
    std::vector<std::string> argv = {"/usr/bin/python3", KORVAL_SMTP_SERVER,     "--host", host,
                                     "--port",           std::to_string(port),   "--out",  out_,
                                     "--ready",          folder + "server.ready"};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                     folder + "server.log");
    const std::string ready = folder + "server.ready";
    ready_ = WaitFor([&] { return std::filesystem::exists(ready); }, 15s);
    log_ = folder + "server.log";
  }
  ~SmtpServer() {
    child_->Signal(SIGTERM);
    if (!child_->Wait(5s))
      child_->Signal(SIGKILL);
  }

  bool ready() const { return ready_; }
  std::string Log() const { return GetBytes(log_); }
  int Connections() const { return Lines("connections.log"); }
  int AuthAttempts() const { return Lines("auth.log"); }
  std::string AuthLog() const { return GetBytes(out_ + "auth.log"); }
  std::string Folder() const { return out_; }

  // The mails received so far, in order.
  std::vector<ReceivedMail> Mails() const {
    std::vector<ReceivedMail> mails;
    for (int n = 1;; ++n) {
      char base[16];
      std::snprintf(base, sizeof base, "%03d", n);
      if (!std::filesystem::exists(out_ + base + ".eml"))
        break;
      ReceivedMail mail;
      std::istringstream meta(GetBytes(out_ + base + ".meta"));
      for (std::string line; std::getline(meta, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
          mail.fields[line.substr(0, colon)] = line.substr(colon + 2);
      }
      mail.body = GetBytes(out_ + base + ".body");
      mails.push_back(std::move(mail));
    }
    return mails;
  }
  bool WaitForMails(size_t count, std::chrono::milliseconds limit = 10s) const {
    return WaitFor([&] { return Mails().size() >= count; }, limit);
  }

 private:
  int Lines(const std::string& name) const {
    const std::string text = GetBytes(out_ + name);
    return int(std::count(text.begin(), text.end(), '\n'));
  }

  std::string out_;
  std::string log_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// A program folder holding a copy of Herald and a "UserPath.dat" that points
// at the data root next to it.
struct HeraldFolders {
  std::string program;
  std::string dataRoot;
  std::string herald;
  std::string keyFile;
};

inline HeraldFolders MakeHeraldFolders(const std::string& root) {
  HeraldFolders made{root + "program/", root + "data/", root + "program/Herald",
                     root + "secret.key"};
  std::filesystem::create_directories(made.program);
  std::filesystem::create_directories(made.dataRoot);
  std::filesystem::copy_file(KORVAL_HERALD, made.herald);
  PutBytes(made.program + "UserPath.dat", made.dataRoot + "\r\n,");
  return made;
}

// The environment the service gives its children on a headless server: no
// display of any kind.
inline std::vector<std::string> HeadlessEnvironment(const HeraldFolders& folders) {
  return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "KORVAL_SECRET_KEY=" + folders.keyFile};
}

}  // namespace korval::testing
