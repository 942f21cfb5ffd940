// The folders below a data root, built in one place.
#include "common/formats/data_root.h"

namespace korval {

std::string GroupFolder(const std::string& dataRoot, uint16_t groupPort) {
  return dataRoot + std::to_string(groupPort) + "/";
}

std::string DeviceFolder(const std::string& groupFolder, const std::string& address) {
  return groupFolder + address + "/";
}

}  // namespace korval
