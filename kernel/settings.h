// What the kernel learns once at start-up (group port, data root, list
// separator, SNMP community) and the fault reporter that keeps a condition
// which recurs every tick from filling syslog.
#pragma once

#include "common/formats/data_root.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korval::kernel {

inline constexpr const char* kDefaultCommunity = "public";

// The low 16 bits of the first argument read as a signed 32-bit decimal
// number; 0 when there is none or it is not a number.
uint16_t ParseGroupPort(const std::vector<std::string>& arguments);

struct Folders {
  std::string dataRoot;
  std::string listSeparator;
};
// Data root and list separator from "UserPath.dat" in the program folder (the
// kernel's row of the data root policies): the program folder when the file is
// missing or names no data root, and "," when it is missing.
Folders ReadFolders(const std::string& programFolder);

// [Kernel] Community of "KORVALManager.ini" in the data root; "public" when the
// file, the key or its value is missing.
std::string ReadCommunity(const std::string& dataRoot);

enum class Fault {
  Bind,
  Send,
  Command,
  Reload,
  ListOverflow,
  ListWrite,
  Handler,
};

// Reports a fault once; the same message for the same fault and subject (for
// example a device number) is reported again only after Clear or when the
// message changes.
class FaultReports {
 public:
  using Reporter = std::function<void(std::string_view)>;
  explicit FaultReports(Reporter report) : report_(std::move(report)) {}

  void Report(Fault fault, std::string message, size_t subject = 0);
  void Clear(Fault fault, size_t subject = 0);
  // Every subject of one fault, for a list reload that renumbers the devices.
  void ClearAll(Fault fault);

 private:
  Reporter report_;
  std::map<std::pair<Fault, size_t>, std::string> last_;
};

}  // namespace korval::kernel
