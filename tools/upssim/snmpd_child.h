// One net-snmp agent per SNMP device: its configuration, its start as a child
// process whose log comes back through a pipe, and its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tools/upssim/device.h"

namespace korval::upssim {

struct SnmpdPaths {
  std::string snmpd;       // the snmpd executable
  std::string self;        // this program, the pass_persist helper
  std::string control;     // the control socket
  std::string device_dir;  // the device's folder in the work folder, ends with "/"
};

// The snmpd.conf of one device.
std::string SnmpdConfig(const DeviceState& device, const SnmpdPaths& paths);

// Characters that can go into snmpd.conf and a pass_persist command line as
// they are (snmpd splits that line at blanks and knows no quoting).
bool IsConfigSafePath(std::string_view path);

std::string FindSnmpd();

struct SnmpdProcess {
  pid_t pid = -1;
  int output = -1;  // read end of the child's stdout and stderr
};

// Starts snmpd in the foreground with its packet dump on stdout. The child is
// killed by the kernel if upssim dies, and has its own process group so that a
// Ctrl-C in the terminal reaches upssim only, which then stops it in order.
// Throws std::runtime_error when the process cannot be started.
SnmpdProcess StartSnmpd(const std::string& config_file, const SnmpdPaths& paths);

// SIGTERM to all (after SIGCONT, in case one was held for `silent`), then
// SIGKILL to those still there after `grace_ms`; reaps them.
void StopProcesses(std::vector<pid_t> pids, int grace_ms);

}  // namespace korval::upssim
