// The connection budget of a listener (who takes how many places), the
// limits that root's settings and the data root's give it, and how a local
// client's user is found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/connection_budget.h"
#include "bridge/peer_user.h"

namespace korval::bridge {
namespace {

BudgetClient User(uint32_t uid, bool trusted) { return {true, uid, "", trusted}; }
BudgetClient Host(const char* network, bool reserved) { return {false, 0, network, reserved}; }

TEST(ConnectionBudget, SharesAndReservesOfEachKindOfClient) {
  struct Step {
    BudgetClient client;
    int times;
    size_t admitted;  // of those times
    Admission last;
  };
  struct Case {
    const char* what;
    BudgetLimits limits;
    std::vector<Step> steps;
  };
  const BudgetLimits standard;  // 256, 16 a user, 32 a network, 32 and 32 reserved
  const Case cases[] = {
      {"a local user, from however many addresses, holds 16",
       standard, {{User(1000, false), 33, 16, Admission::OverShare}}},
      {"so does root", standard, {{User(0, true), 20, 16, Admission::OverShare}}},
      {"a remote /24 holds 32", standard, {{Host("192.0.2.0/24", false), 40, 32, Admission::OverShare}}},
      {"ordinary clients leave the reserves alone: 12 users of 16 take 192",
       standard,
       {{User(1001, false), 16, 16, Admission::Admitted}, {User(1002, false), 16, 16, Admission::Admitted},
        {User(1003, false), 16, 16, Admission::Admitted}, {User(1004, false), 16, 16, Admission::Admitted},
        {User(1005, false), 16, 16, Admission::Admitted}, {User(1006, false), 16, 16, Admission::Admitted},
        {User(1007, false), 16, 16, Admission::Admitted}, {User(1008, false), 16, 16, Admission::Admitted},
        {User(1009, false), 16, 16, Admission::Admitted}, {User(1010, false), 16, 16, Admission::Admitted},
        {User(1011, false), 16, 16, Admission::Admitted}, {User(1012, false), 16, 16, Admission::Admitted},
        {User(1013, false), 1, 0, Admission::Full},
        {Host("198.51.100.0/24", false), 1, 0, Admission::Full},
        // The trusted still find their 32, the reserved hosts theirs.
        {User(0, true), 16, 16, Admission::Admitted}, {User(64702, true), 16, 16, Admission::Admitted},
        {User(64704, true), 1, 0, Admission::Full},
        {Host("203.0.113.0/24", true), 32, 32, Admission::Admitted},
        {Host("203.0.113.0/24", true), 1, 0, Admission::Full}}},
      {"trusted users beyond their reserve take shared places",
       BudgetLimits{40, 16, 32, 8, 8},
       {{User(0, true), 16, 16, Admission::Admitted}, {User(1, true), 16, 16, Admission::Admitted},
        // 32 trusted: 8 of the reserve, 24 of the 24 shared; the hosts' 8 stay.
        {User(1000, false), 1, 0, Admission::Full},
        {Host("203.0.113.0/24", true), 9, 8, Admission::Full}}},
      {"the total is never passed", BudgetLimits{3, 16, 32, 32, 0},
       {{User(0, true), 4, 3, Admission::Full}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectionBudget budget(c.limits);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.client.Share());
      size_t admitted = 0;
      Admission last = Admission::Admitted;
      for (int i = 0; i < step.times; ++i) {
        last = budget.Admit(step.client);
        admitted += last == Admission::Admitted;
      }
      EXPECT_EQ(admitted, step.admitted);
      EXPECT_EQ(last, step.last);
    }
  }
}

TEST(ConnectionBudget, APlaceGivenBackCanBeTakenAgain) {
  ConnectionBudget budget(BudgetLimits{256, 2, 32, 32, 32});
  const BudgetClient mallory = User(1000, false);
  EXPECT_EQ(budget.Admit(mallory), Admission::Admitted);
  EXPECT_EQ(budget.Admit(mallory), Admission::Admitted);
  EXPECT_EQ(budget.Admit(mallory), Admission::OverShare);
  budget.Release(mallory);
  EXPECT_EQ(budget.Open(), 1u);
  EXPECT_EQ(budget.Admit(mallory), Admission::Admitted);
}

TEST(ConnectionBudget, TheDataRootsSettingsOnlyLowerRootsCeilings) {
  struct Case {
    size_t maxConnections, perAddress;
    bool hostsNamed;
    BudgetLimits expected;
  };
  const Case cases[] = {
      {256, 32, false, {256, 16, 32, 32, 0}},   // the defaults: no hosts named, none kept
      {256, 32, true, {256, 16, 32, 32, 32}},
      {4096, 4096, true, {256, 16, 32, 32, 32}},  // asking for more gives no more
      {40, 8, true, {40, 8, 8, 10, 10}},          // a reserve is at most a quarter
      {3, 2, false, {3, 2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    const BudgetLimits got = EffectiveLimits(BudgetLimits{}, c.maxConnections, c.perAddress,
                                             c.hostsNamed);
    SCOPED_TRACE(std::to_string(c.maxConnections) + " " + std::to_string(c.perAddress));
    EXPECT_EQ(got.total, c.expected.total);
    EXPECT_EQ(got.perUser, c.expected.perUser);
    EXPECT_EQ(got.perNetwork, c.expected.perNetwork);
    EXPECT_EQ(got.reservedUsers, c.expected.reservedUsers);
    EXPECT_EQ(got.reservedHosts, c.expected.reservedHosts);
  }
}

TEST(ConnectionBudget, RemoteClientsCountByTheirNetwork) {
  EXPECT_EQ(NetworkOf("192.0.2.77"), "192.0.2.0/24");
  EXPECT_EQ(NetworkOf("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(NetworkOf("2001:db8:1:2::9"), NetworkOf("2001:db8:1:2:ffff::1"));
  EXPECT_NE(NetworkOf("2001:db8:1:2::9"), NetworkOf("2001:db8:1:3::9"));
}

TEST(PeerUser, TheOwnerOfAConnectionInTheKernelsTable) {
  // As /proc/net/tcp writes them on a little-endian machine: 127.9.0.5:40000
  // to 127.0.0.1:3493, established, uid 64703; and a listener on 40000.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0500097F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0500097F:9C40 0100007F:0DA5 01 00000000:00000000 00:00000000 00000000 64703        0 2 1\n";
  const SocketEnd client{"127.9.0.5", 40000};
  const SocketEnd server{"127.0.0.1", 3493};
  if (htonl(1) != 1) {
    EXPECT_EQ(SocketOwnerInTable(table, client, server), 64703u);
  }
  EXPECT_EQ(SocketOwnerInTable(table, client, SocketEnd{"127.0.0.1", 9393}), std::nullopt);
  EXPECT_EQ(SocketOwnerInTable(table, SocketEnd{"192.0.2.7", 40000}, server), std::nullopt);
}

TEST(PeerUser, TheOwnerOfARealLoopbackConnection) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &from.sin_addr);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  size = sizeof from;
  getsockname(client, reinterpret_cast<sockaddr*>(&from), &size);
  const SocketEnd mine{"127.0.0.9", ntohs(from.sin_port)};
  const SocketEnd server{"127.0.0.1", ntohs(at.sin_port)};
  EXPECT_EQ(LocalSocketOwner(mine, server), getuid());
  // No such connection: nobody's, and the listener is not taken for it.
  EXPECT_EQ(LocalSocketOwner(SocketEnd{"127.0.0.1", server.port}, SocketEnd{"127.0.0.9", 1}),
            std::nullopt);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace korval::bridge
