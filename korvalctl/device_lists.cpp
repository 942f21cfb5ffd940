/*
 * Turns the operator's DEVICE word into a line index: a word without a dot must be a number below
 * the list's size, any other is looked up as an address.
 */
#include "korvalctl/device_lists.h"

#include "common/model/operator_text.h"

namespace korval::ctl {

std::optional<size_t> FindListedDevice(const ListedDevices& lists, const std::string& device) {
  if (device.find('.') == std::string::npos) {
    const auto index = ParseNumber(device, 1000000);
    if (index && *index < lists.addresses.size())
      return *index;
    return std::nullopt;
  }
  return FindListedAddress(lists, device);
}

}  // namespace korval::ctl
