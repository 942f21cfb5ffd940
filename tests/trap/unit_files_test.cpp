// The units the package installs for the receiver, checked as the service's
// unit is: the socket binds the privileged port as root, the service runs as
// korval with no capability and may write only the data root.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace korval::trap {
namespace {

using korval::testing::GetBytes;

TEST(TrapUnitFiles, SocketOnPort162AndAServiceAsKorvalWithoutCapabilities) {
  const std::string socket = GetBytes(KORVAL_UNIT_DIR "KORVALtrap.socket");
  for (const char* line : {"[Socket]\n", "ListenDatagram=162\n", "WantedBy=sockets.target\n"})
    EXPECT_NE(socket.find(line), std::string::npos) << line;

  const std::string service = GetBytes(KORVAL_UNIT_DIR "KORVALtrap.service");
  for (const char* line :
       {"Requires=KORVALtrap.socket\n", "ExecStart=" KORVAL_INSTALL_PREFIX "/KORVALtrap\n",
        "User=korval\n", "Group=korval\n", "CapabilityBoundingSet=\n", "AmbientCapabilities=\n",
        "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ReadWritePaths=/var/lib/KORVALdesk\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  // Nothing that would give it back the port or root.
  for (const char* absent : {"CAP_NET_BIND_SERVICE", "User=root", "PermissionsStartOnly"})
    EXPECT_EQ(service.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace korval::trap
