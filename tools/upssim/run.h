// The three modes of the upssim program: `run` plays a scenario, `ctl` talks
// to a running simulator, `pass` is snmpd's pass_persist helper.
#pragma once

#include <string>

namespace korval::upssim {

struct RunOptions {
  std::string scenario;
  std::string log;
  std::string control;
  std::string work;
  std::string trap_sink;     // "127.x.y.z:port": traps go there; empty: none
  std::string trap_version;  // "1" or "2c" (the default)
};

// Exit status: 0 after SIGINT or SIGTERM, 1 when a device cannot be set up or
// an snmpd ends, 2 for a scenario with an error.
int Run(const RunOptions& options);

// Sends one control line and prints the answer; exit status 0 on "ok".
int Control(const std::string& socket_path, const std::string& line);

// pass_persist on stdin and stdout, forwarded to the simulator.
int Pass(const std::string& socket_path, const std::string& device);

}  // namespace korval::upssim
