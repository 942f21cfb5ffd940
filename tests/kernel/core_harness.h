// A kernel object driven by hand: a temporary program folder and data root,
// a clock the test moves, and an endpoint that records every datagram.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "kernel/core.h"
#include "tests/support/temp_folder.h"

namespace korval::kernel::testing {

using korval::testing::GetBytes;
using korval::testing::PutBytes;
using korval::testing::TempFolder;

// Keeps its own copy of the bytes, because the span handed to Send need not stay valid after the
// call.
struct SentDatagram {
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};

// Takes the place of the socket: a port is accepted and noted, a datagram is noted in sending
// order, and nothing reaches the network.
class RecordingEndpoint final : public UdpEndpoint {
 public:
  bool SetLocalPort(uint16_t port) override {
    localPorts.push_back(port);
    return true;
  }
  bool Send(const std::string& host, uint16_t port, std::span<const uint8_t> bytes) override {
    if (throwOnSend) {
      // The flag is cleared before the throw, so one send fails and leaves no entry in sent, and
      // the next send works again without help from the test.
      throwOnSend = false;
      throw std::runtime_error("socket gone");
    }
    // Recorded before failSends is looked at, so a test can still see what the kernel tried to
    // send when the send reports failure.
    sent.push_back({host, port, {bytes.begin(), bytes.end()}});
    return !failSends;
  }

  std::vector<uint16_t> localPorts;
  std::vector<SentDatagram> sent;
  bool failSends = false;
  bool throwOnSend = false;  // the next send throws, once
};

// Splits at LF and takes one CR off each line. The line end after the last line adds no empty
// entry, so "a\r\nb\r\n" gives two lines and an empty text gives none.
inline std::vector<std::string> ReadLinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(GetBytes(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\r\n";
  return text;
}

// 2024-03-15 12:00 local time.
inline constexpr DateTime kMarch15Noon = 45366.5;

// Write the input files and set senderRules first, then call Start, then Tick. The first Tick does
// the kernel's start-up work, such as reading the lists.
class KernelHarness {
  TempFolder temp_;  // first in, last out: the folders outlive the kernel

 public:
  // A program folder whose "UserPath.dat" names a separate data root.
  explicit KernelHarness(std::vector<std::string> arguments = {"7001"}, DateTime now = kMarch15Noon,
                         bool writeUserPath = true)
      : clock(now), arguments_(std::move(arguments)) {
    programFolder = temp_.path() + "prog/";
    dataRoot = temp_.path() + "data/";
    std::filesystem::create_directories(programFolder);
    std::filesystem::create_directories(dataRoot);
    // The first line is the data root, the second the list separator. Without this file the kernel
    // falls back to the program folder and a comma.
    if (writeUserPath)
      PutBytes(programFolder + "UserPath.dat", dataRoot + "\r\n;");
    PutBytes(programFolder + "English.txt",
             "Sta20=Link lost\r\nSta21=Link back\r\nSta3=On battery\r\nSta4=Utility back\r\n"
             "Sta26=Replace the battery\r\nDat0=Time\r\nDat11=Vin\r\n");
  }

  std::string Group() const {
    return (arguments_.empty() ? std::string("0") : arguments_.front()) + "/";
  }
  std::string GroupPath() const { return dataRoot + Group(); }

  void WriteLists(const std::vector<std::string>& devices, const std::vector<std::string>& names) {
    PutBytes(GroupPath() + "IPList.txt", Lines(devices));
    PutBytes(GroupPath() + "UPSNameList.txt", Lines(names));
  }

  // Pads or cuts the record to eight bytes: {1} becomes a 1 followed by seven zeros.
  void WriteCommand(std::vector<uint8_t> record) {
    record.resize(8, 0);
    PutBytes(GroupPath() + "Cmdbuffer.Dat", std::string(record.begin(), record.end()));
  }
  std::vector<uint8_t> CommandFile() const {
    const std::string text = GetBytes(GroupPath() + "Cmdbuffer.Dat");
    return {text.begin(), text.end()};
  }

  KORVALcore& Start() {
    // The report callback captures this, so the harness must stay at its address while the core
    // lives.
    core = std::make_unique<KORVALcore>(clock, endpoint, programFolder, arguments_, 1033,
                                        [this](std::string_view m) { reports.emplace_back(m); },
                                        senderRules);
    core->FormCreate();
    return *core;
  }

  // The clock stands still here, so a test that needs time to pass advances it between ticks.
  void Tick(int times = 1) {
    for (int i = 0; i < times; ++i)
      core->Timer1Timer();
  }

  // The device answered just now, as a decoded reply would leave it.
  void Answered(size_t device, uint8_t kind) {
    // Sets the wall-clock and the monotonic stamp together, since the link check goes by the
    // monotonic one. Needs Start to have been called.
    DeviceTable& table = core->Table();
    table.records[device].DeviceKind = kind;
    table.records[device].LastReply = clock.Now();
    table.lastReplySteady[device] = clock.Monotonic();
  }

  size_t ReportsContaining(const std::string& text) const {
    size_t count = 0;
    for (const std::string& report : reports)
      count += report.find(text) != std::string::npos;
    return count;
  }

  // The clock and the endpoint are declared before core and so are destroyed after it.
  ManualClock clock;
  RecordingEndpoint endpoint;
  SenderRules senderRules;  // as the machine's settings file would give them
  std::string programFolder;
  std::string dataRoot;
  std::vector<std::string> reports;
  std::unique_ptr<KORVALcore> core;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace korval::kernel::testing
