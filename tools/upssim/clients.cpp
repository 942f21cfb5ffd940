// The two clients of the control socket: `upssim ctl` for people and tests,
// and `upssim pass`, the pass_persist helper that snmpd starts and talks to
// over its stdin and stdout.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/upssim/run.h"

namespace korval::upssim {

namespace {

class ControlConnection {
 public:
  // fd_ stays -1 until socket() succeeds. When connect() fails after that, Connect leaves the
  // descriptor in fd_, and it is closed here.
  ~ControlConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Returns an error text, or empty on success.
  std::string Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused too. The copy below takes size() + 1 bytes and relies on this check.
    if (path.size() >= sizeof address.sun_path) {
      return "control socket path too long";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return "no simulator at " + path + ": " + std::strerror(errno);
    }
    return {};
  }

  // One request line, and its answer up to "ok" or "error: ..." (included).
  std::optional<std::vector<std::string>> Ask(const std::string& line) {
    const std::string request = line + "\n";
    std::size_t sent = 0;
    // A stream socket may accept only part of the request, so the loop goes on from the first
    // unsent byte.
    while (sent < request.size()) {
      const ssize_t n = write(fd_, request.data() + sent, request.size() - sent);
      if (n <= 0) {
        return std::nullopt;
      }
      sent += static_cast<std::size_t>(n);
    }
    std::vector<std::string> answer;
    while (true) {
      const auto next = ReadLine();
      if (!next) {
        return std::nullopt;
      }
      answer.push_back(*next);
      if (*next == "ok" || next->starts_with("error: ")) {
        return answer;
      }
    }
  }

 private:
  std::optional<std::string> ReadLine() {
    while (true) {
      // One read can bring half a line or several lines. Whatever follows the newline stays in
      // pending_ and is served first by the next call, before the socket is read again.
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string pending_;
};

bool HasControlCharacters(const std::string& text) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and count
  // as below 0x20, so UTF-8 text would be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

int Control(const std::string& socket_path, const std::string& line) {
  // Without this, writing to a socket whose other end is gone would kill the process instead of
  // making write() fail, and Ask could not report it.
  signal(SIGPIPE, SIG_IGN);
  // A newline inside the line would reach the simulator as a second request, whose answer this
  // function would not read.
  if (HasControlCharacters(line)) {
    std::cerr << "upssim: control characters are not allowed in a request\n";
    return 2;
  }
  ControlConnection connection;
  if (const std::string error = connection.Connect(socket_path); !error.empty()) {
    std::cerr << "upssim: " << error << "\n";
    return 1;
  }
  const auto answer = connection.Ask(line);
  if (!answer) {
    std::cerr << "upssim: the simulator closed the connection\n";
    return 1;
  }
  for (const auto& answer_line : *answer) {
    if (answer_line == "ok") {
      return 0;
    }
    if (answer_line.starts_with("error: ")) {
      std::cerr << "upssim: " << answer_line.substr(7) << "\n";
      return 1;
    }
    std::cout << answer_line << "\n";
  }
  return 1;
}

int Pass(const std::string& socket_path, const std::string& device) {
  signal(SIGPIPE, SIG_IGN);
  ControlConnection connection;
  // The result is kept, not acted on: without a simulator the loop below still runs, answers PING
  // and gives the fallback to the requests it forwards.
  const bool connected = connection.Connect(socket_path).empty();
  // Answers the simulator's lines to snmpd, without the closing "ok".
  auto forward = [&](const std::string& request, const char* fallback) {
    std::optional<std::vector<std::string>> answer;
    if (connected) {
      answer = connection.Ask(request);
    }
    if (!answer || answer->empty() || answer->back() != "ok") {
      // std::endl flushes, which matters because snmpd waits for the answer on a pipe, where
      // output is otherwise held back.
      std::cout << fallback << std::endl;
      return;
    }
    answer->pop_back();
    for (const auto& line : *answer) {
      std::cout << line << "\n";
    }
    std::cout.flush();
  };
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "PING") {
      std::cout << "PONG" << std::endl;
    } else if (command == "get" || command == "getnext") {
      std::string oid;
      if (!std::getline(std::cin, oid)) {
        break;
      }
      forward("pass " + device + " " + command + " " + oid, "NONE");
    } else if (command == "set") {
      std::string oid;
      std::string type_and_value;
      // A set takes three lines: the command, the OID, then type and value together. If input ends
      // in between, the half request is dropped and the helper exits with 0.
      if (!std::getline(std::cin, oid) || !std::getline(std::cin, type_and_value)) {
        break;
      }
      forward("pass " + device + " set " + oid + " " + type_and_value, "not-writable");
    }
    // Anything else (snmpd sends an empty line after a set) needs no answer.
  }
  return 0;
}

}  // namespace korval::upssim
