// A data root with groups whose display files the tests write, a KORVALbridge
// on loopback ports that the system picks, driven on the test's own thread
// with a ManualClock, and blocking TCP clients that pump the bridge's loop
// while they wait (every wait is bounded).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "common/base/clock.h"
#include "common/formats/display_file.h"
#include "tests/support/temp_folder.h"

namespace korval::bridge::testing {

using namespace std::chrono_literals;
using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// A record of a device that answered just now with ordinary values.
inline DeviceRecord Answering(DateTime now) {
  DeviceRecord r;
  r.InputVoltage = 230;
  r.OutputVoltage = 229;
  r.RuntimeRemaining = 1500;
  r.OutputLoad = 30;
  r.BatteryCapacity = 95;
  r.InputFrequency = 50;
  r.OutputFrequency = 49;
  r.BatteryTemperature = 27;
  r.DeviceKind = kKindAgent;
  r.BatteryDate = 46388;  // 2027-01-01
  r.LastReply = now;
  return r;
}

class TcpClient {
 public:
  // pump runs the bridge's loop a little; it is called while the client waits.
  // source: the loopback address the client connects from; receiveBuffer,
  // when set, keeps the system from taking in much on the client's behalf.
  TcpClient(uint16_t port, std::function<void()> pump, const char* source = "127.0.0.1",
            int receiveBuffer = 0, const char* target = "127.0.0.1")
      : pump_(std::move(pump)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, target, &to.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TcpClient() {
    if (fd_ >= 0)
      close(fd_);
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until done(received) holds, the peer closes or 3 s pass; gives what
  // arrived and takes it out of the buffer.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!done(received_) && !closed_ && std::chrono::steady_clock::now() < end) {
      pump_();
      Drain();
    }
    std::string text = std::move(received_);
    received_.clear();
    return text;
  }
  // What arrives within this time (for a reply that must not come yet).
  std::string ReadFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      pump_();
      Drain();
    }
    return std::exchange(received_, std::string());
  }
  // One command line and its reply up to the line that contains until.
  std::string Ask(const std::string& line, const std::string& until = "\n") {
    Send(line + "\n");
    return ReadUntil([&](const std::string& r) { return r.find(until) != std::string::npos; });
  }
  // True once the bridge closed the connection (within 3 s).
  bool ClosedByPeer() {
    ReadUntil([](const std::string&) { return false; });
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  void Drain() {
    std::array<char, 65536> buffer;
    while (fd_ >= 0) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer.data(), static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        closed_ = true;
      return;
    }
  }

  int fd_ = -1;
  std::function<void()> pump_;
  std::string received_;
  bool closed_ = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : dataRoot(temp.path() + "data/") {
    std::filesystem::create_directories(dataRoot);
    key = temp.path() + "secret.key";
  }

  // [Bridge] lines after the loopback listeners on free ports.
  void Settings(const std::string& lines) {
    PutBytes(dataRoot + "KORVALManager.ini",
             "[Bridge]\r\nNutListen=127.0.0.1:0\r\nMetricsListen=127.0.0.1:0\r\n" + lines);
  }
  void Group(uint16_t port, const std::vector<std::string>& addresses,
             const std::vector<std::string>& names) {
    std::string list = GetBytes(dataRoot + "GroupList.txt");
    PutBytes(dataRoot + "GroupList.txt", list + std::to_string(port) + "\r\n");
    const std::string folder = GroupFolder(port);
    std::filesystem::create_directories(folder);
    std::string a, n;
    for (const auto& line : addresses)
      a += line + "\r\n";
    for (const auto& line : names)
      n += line + "\r\n";
    PutBytes(folder + "IPList.txt", a);
    PutBytes(folder + "UPSNameList.txt", n);
    PutBytes(folder + "DisData.Dat", "");
  }
  // The root-owned system settings of the bridge under test (missing unless written).
  std::string SystemSettingsPath() const { return temp.path() + "KORVALdesk.conf"; }
  std::string GroupFolder(uint16_t port) const { return dataRoot + std::to_string(port) + "/"; }
  void Display(uint16_t port, const std::array<DeviceRecord, kMaxDevices>& records) {
    ASSERT_TRUE(WriteDisplayFile(GroupFolder(port), records));
  }

  void Start() {
    bridge = std::make_unique<KORVALbridge>(
        clock, dataRoot, key, [this](std::string_view m) { reports.emplace_back(m); },
        [this](std::string_view m) { notes.emplace_back(m); });
    // Never the machine's own system settings.
    bridge->UseSystemSettings(SystemSettingsPath(), getuid());
    ASSERT_TRUE(bridge->FormCreate());
  }
  void Pump() { bridge->RunFor(2ms); }
  std::unique_ptr<TcpClient> Nut(const char* source = "127.0.0.1", int receiveBuffer = 0) {
    return std::make_unique<TcpClient>(
        bridge->NutPort(), [this] { Pump(); }, source, receiveBuffer);
  }
  // The body of GET /metrics.
  std::string Metrics() {
    TcpClient client(bridge->MetricsPort(), [this] { Pump(); });
    client.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = client.ReadUntil([](const std::string&) { return false; });
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? reply : reply.substr(body + 4);
  }

  TempFolder temp;
  const std::string dataRoot;
  std::string key;
  ManualClock clock{46000.5};
  std::vector<std::string> reports;  // faults
  std::vector<std::string> notes;    // what the administrator is told
  std::unique_ptr<KORVALbridge> bridge;
};

}  // namespace korval::bridge::testing
