// KORVALcore against plain net-snmp agents with fixed UPS MIB values: the
// kernel identifies each card by its system name, polls it and decodes the
// replies into "DisData.Dat"; a card that stops answering is reported lost
// and then back.
#include <gtest/gtest.h>

#include "tests/system/kernel/system_harness.h"

namespace korval::kernel::system_testing {
namespace {

// A card with the enterprise 935 objects (full poll B).
const char* const kSAgentCard = R"(sysName Rack 1 S Agent
override .1.3.6.1.2.1.33.1.1.2.0 octet_str "KX-3000 RT"
override .1.3.6.1.2.1.33.1.2.1.0 integer 2
override .1.3.6.1.2.1.33.1.2.3.0 integer 37
override .1.3.6.1.2.1.33.1.2.4.0 integer 99
override .1.3.6.1.2.1.33.1.2.7.0 integer 31
override .1.3.6.1.2.1.33.1.3.3.1.2.1 integer 500
override .1.3.6.1.2.1.33.1.3.3.1.3.1 integer 2301
override .1.3.6.1.2.1.33.1.4.1.0 integer 3
override .1.3.6.1.2.1.33.1.4.2.0 integer 499
override .1.3.6.1.2.1.33.1.4.4.1.2.1 integer 229
override .1.3.6.1.2.1.33.1.4.4.1.5.1 integer 42
override .1.3.6.1.2.1.33.1.6.1.0 integer 0
override .1.3.6.1.2.1.33.1.9.1.0 integer 230
override .1.3.6.1.4.1.935.1.1.1.9.1.1.0 integer 2345
override .1.3.6.1.4.1.935.1.1.1.9.1.2.0 integer 300
override .1.3.6.1.4.1.935.1.1.1.9.1.3.0 integer 1
override .1.3.6.1.4.1.935.1.1.1.9.1.4.0 integer 0
override .1.3.6.1.4.1.935.1.1.1.9.1.5.0 integer 1
override .1.3.6.1.4.1.935.1.1.1.9.1.6.0 integer 0
override .1.3.6.1.4.1.935.1.1.1.9.1.7.0 integer 0
override .1.3.6.1.4.1.935.1.1.1.9.1.8.0 integer 2
override .1.3.6.1.4.1.935.1.1.1.9.1.9.0 integer 0
override .1.3.6.1.4.1.935.1.1.1.9.1.10.0 integer 0
override .1.3.6.1.4.1.935.1.1.1.9.1.11.0 integer 0
)";

// A card with the standard objects only (full poll A), on battery and low.
const char* const kVantroxCard = R"(sysName Lab vantrox
override .1.3.6.1.2.1.33.1.1.2.0 octet_str "VX-1"
override .1.3.6.1.2.1.33.1.2.1.0 integer 3
override .1.3.6.1.2.1.33.1.2.3.0 integer 12
override .1.3.6.1.2.1.33.1.2.4.0 integer 40
override .1.3.6.1.2.1.33.1.2.7.0 integer 27
override .1.3.6.1.2.1.33.1.3.3.1.2.1 integer 0
override .1.3.6.1.2.1.33.1.3.3.1.3.1 integer 0
override .1.3.6.1.2.1.33.1.4.1.0 integer 5
override .1.3.6.1.2.1.33.1.4.2.0 integer 60
override .1.3.6.1.2.1.33.1.4.4.1.2.1 integer 118
override .1.3.6.1.2.1.33.1.4.4.1.5.1 integer 17
override .1.3.6.1.2.1.33.1.6.1.0 integer 1
override .1.3.6.1.2.1.33.1.9.1.0 integer 120
)";

class KernelAgainstSnmpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Privileged())
      GTEST_SKIP() << "snmpd needs root for port 161";
  }
  TempFolder temp;
};

TEST_F(KernelAgainstSnmpd, DecodesBothKindsOfCardIntoTheDisplayFile) {
  Snmpd sagent(temp.path(), "127.0.1.101", kSAgentCard);
  Snmpd vantrox(temp.path(), "127.0.1.102", kVantroxCard);
  KernelProcess kernel(temp.path(), 7101, {"127.0.1.101", "127.0.1.102"}, {"rack", "lab"});
  kernel.Start();

  const bool decoded = WaitFor(
      [&] {
        const auto a = kernel.Record(0);
        const auto b = kernel.Record(1);
        // A few full polls each, so that the fault that the first evaluation
        // clears is set again by the next reply.
        return a && b && a->DeviceKind == kKindSAgent && a->PollCount >= 4 && a->LinkLost == 0 &&
               b->DeviceKind == kKindVantrox && b->PollCount >= 4 && b->LinkLost == 0;
      },
      40s);
  ASSERT_TRUE(decoded) << "kernel:\n" << kernel.Log() << "\nsnmpd:\n" << sagent.Log();

  const DeviceRecord rack = *kernel.Record(0);
  EXPECT_EQ(rack.InputVoltage, 230);  // 2301 tenths of a volt
  EXPECT_EQ(rack.OutputVoltage, 229);
  EXPECT_EQ(rack.InputFrequency, 50);   // 500 tenths
  EXPECT_EQ(rack.OutputFrequency, 50);  // 499 tenths, rounded
  EXPECT_EQ(rack.OutputLoad, 42);
  EXPECT_EQ(rack.BatteryCapacity, 100);  // 99 counts as full
  EXPECT_EQ(rack.BatteryTemperature, 31);
  EXPECT_EQ(rack.RuntimeRemaining, 37 * 60);
  EXPECT_EQ(rack.OnBattery, 0);
  EXPECT_EQ(rack.UpsFault, 0);
  EXPECT_EQ(rack.EntStatus1, 234);   // 234.5 rounds to even
  EXPECT_EQ(rack.EntStatus2, 0x2C);  // second byte of 300
  EXPECT_GE(rack.EntStatusCount, 1);
  EXPECT_EQ(rack.EntAlarm[1], 1);
  EXPECT_EQ(rack.EntAlarm[4], 2);
  EXPECT_GT(rack.LastReply, 40000.0);
  EXPECT_GE(rack.PollCount, 1);

  const DeviceRecord lab = *kernel.Record(1);
  EXPECT_EQ(lab.OutputVoltage, 118);
  EXPECT_EQ(lab.OutputFrequency, 60);
  EXPECT_EQ(lab.OutputLoad, 17);
  EXPECT_EQ(lab.BatteryCapacity, 40);
  EXPECT_EQ(lab.BatteryTemperature, 27);
  EXPECT_EQ(lab.OnBattery, 1);
  EXPECT_EQ(lab.BatteryLow, 1);
  EXPECT_EQ(lab.UpsFault, 1);  // one alarm present with the output above 80 V

  EXPECT_TRUE(kernel.process().Running());
  EXPECT_EQ(kernel.process().Stop(), 0);  // SIGTERM ends the loop cleanly
}

TEST_F(KernelAgainstSnmpd, ACardThatStopsAnsweringIsReportedLostAndThenBack) {
  // Without the standing general alarm: its event would win over "link back"
  // on every visit.
  std::string quiet = kSAgentCard;
  const std::string alarm = "9.1.3.0 integer 1";
  quiet.replace(quiet.find(alarm), alarm.size(), "9.1.3.0 integer 0");
  Snmpd card(temp.path(), "127.0.1.103", quiet);
  KernelProcess kernel(temp.path(), 7103, {"127.0.1.103"}, {"rack-3"});
  kernel.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto r = kernel.Record(0);
        return r && r->DeviceKind == kKindSAgent && r->LinkLost == 0;
      },
      40s))
      << kernel.Log();
  // The first visits only fill the snapshot: wait until the device has been
  // visited past its settling countdown (one SNMP poll per visit).
  ASSERT_TRUE(WaitFor([&] { return kernel.Record(0)->PollCount >= 6; }, 20s));
  const std::string lost = kernel.Text("Sta20");
  const std::string back = kernel.Text("Sta21");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(kernel.EventLines("rack-3", lost), 0u);

  card.process().Signal(SIGSTOP);
  // One device: lost after 17.28 s without a reply.
  ASSERT_TRUE(WaitFor([&] { return kernel.EventLines("rack-3", lost) == 1; }, 40s)) << kernel.Log();
  EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines("rack-3", lost) == 1; }, 10s));
  EXPECT_EQ(kernel.Record(0)->LinkLost, 1);

  card.process().Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return kernel.EventLines("rack-3", back) == 1; }, 40s))
      << kernel.Events() << kernel.Log() << card.Log();
  EXPECT_TRUE(WaitFor([&] { return kernel.MonthlyLines("rack-3", back) == 1; }, 10s));
  EXPECT_EQ(kernel.EventLines("rack-3", lost), 1u);
}

}  // namespace
}  // namespace korval::kernel::system_testing
