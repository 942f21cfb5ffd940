// The table of event codes against what depends on it from outside the code:
// the shipped language files, the web API's schema, and the relations between
// its rows that the readers rely on (a clearing ends a standing condition; the
// digest ranks only conditions that stand).
#include "common/model/event_codes.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/formats/language.h"
#include "tests/support/temp_folder.h"

namespace korval {
namespace {

// The keys are collected from the table first, each allowed once, and then looked up in every
// language file. A new key in the table therefore needs a text in all four files.
TEST(EventCodesTest, EveryKeyIsInEveryShippedLanguageFile) {
  std::set<std::string> keys;
  for (const EventCodeInfo& info : kEventCodes) {
    if (info.languageKey != nullptr) {
      EXPECT_TRUE(keys.insert(info.languageKey).second) << "key twice: " << info.languageKey;
    }
  }
  // The code without text is the case for which the null check above is needed.
  EXPECT_EQ(FindEventCode(kEventWithoutText)->languageKey, nullptr);
  for (const char* name : {"English.txt", "Russian.txt", "Chinese.txt", "Chinese_s.txt"}) {
    SCOPED_TRACE(name);
    // The name is joined on without a separator, so KORVAL_LANG_DIR has to end in a slash, unlike
    // KORVAL_SOURCE_DIR further down.
    const LanguageFile file = LanguageFile::Load(std::string(KORVAL_LANG_DIR) + name);
    ASSERT_TRUE(file.loaded());
    for (const std::string& key : keys) {
      EXPECT_TRUE(file.Has(key) && !file.Get(key).empty()) << key;
    }
  }
}

// The set gathers every condition that some row clears. A second insertion of the same condition
// fails, which is how two ends for one condition are found.
TEST(EventCodesTest, AClearingEndsAStandingConditionAndEachConditionHasOneEnd) {
  std::set<int> cleared;
  for (const EventCodeInfo& info : kEventCodes) {
    SCOPED_TRACE(static_cast<int>(info.code));
    for (const EventCode condition : info.clears) {
      // Slots of clears that are not used hold kNoEvent.
      if (condition == kNoEvent)
        continue;
      ASSERT_NE(FindEventCode(condition), nullptr);
      EXPECT_TRUE(FindEventCode(condition)->stands) << condition << " is no condition";
      EXPECT_FALSE(info.stands) << "a standing condition ends another";
      EXPECT_TRUE(cleared.insert(condition).second) << condition << " has two ends";
      EXPECT_TRUE(Clears(info.code, condition));
      EXPECT_FALSE(Clears(condition, info.code));
    }
  }
  // The pairs of the kernel's own conditions, both ways round.
  const std::pair<EventCode, EventCode> pairs[] = {
      {kEventLinkLost, kEventLinkRestored},
      {kEventOnBattery, kEventOnUtility},
      {kEventUpsFault, kEventBackToNormal},
      {kEventBatteryDepleted, kEventBackToNormal},
      {kEventAgentCondition, kEventAgentConditionCleared},
      {kEventBypassOn, kEventBypassOff},
      {kEventOutputOff, kEventOutputOn},
      {kEventMonitoringStopped, kEventMonitoringRuns},
      {kEventMonitoringFailing, kEventMonitoringRuns},
      {kEventKernelNotTicking, kEventKernelTicking},
  };
  // One end may clear several conditions: kEventBackToNormal and kEventMonitoringRuns each stand
  // in two pairs. The reverse is what the set above forbids.
  for (const auto& [condition, end] : pairs) {
    EXPECT_TRUE(Clears(end, condition)) << end << " ends " << condition;
    EXPECT_FALSE(Clears(condition, end));
  }
  // Each of the ten pairs was just found in the table, and their conditions all differ, so equal
  // counts mean that the table clears nothing else. A new clearing in the table needs a new pair
  // here.
  EXPECT_EQ(cleared.size(), std::size(pairs));
  // The filler of the unused slots must not count as a condition that was cleared.
  EXPECT_FALSE(Clears(kEventBackToNormal, kNoEvent));
  EXPECT_FALSE(Clears(0, kEventLinkLost));
  // 200 lies beyond the highest code, 125, and 0 below the lowest; an unknown code clears nothing.
  EXPECT_FALSE(Clears(200, kEventLinkLost));
}

TEST(EventCodesTest, TheDigestRanksOnlyStandingConditionsOnePerRank) {
  std::set<int> ranks;
  for (const EventCodeInfo& info : kEventCodes) {
    SCOPED_TRACE(static_cast<int>(info.code));
    // Rank 0 in a row means that the digest does not rank it. SeriousnessRank turns that into
    // kUnranked, which is larger than every real rank, so a comparison by rank puts such codes
    // last and not first.
    if (info.seriousnessRank == 0) {
      EXPECT_EQ(info.digestWords, nullptr);
      EXPECT_EQ(SeriousnessRank(info.code), kUnranked);
      continue;
    }
    EXPECT_TRUE(info.stands);
    EXPECT_TRUE(ranks.insert(info.seriousnessRank).second);
    EXPECT_LT(SeriousnessRank(info.code), kUnranked);
  }
  // The order the digest's subject has always used, most serious first.
  const EventCode order[] = {kEventBatteryDepleted, kEventBatteryLow,   kEventUpsFault,
                             kEventOutputOff,       kEventOnBattery,    kEventBypassOn,
                             kEventLinkLost,        kEventGeneralAlarm, kEventEntAlarm4,
                             kEventEntAlarm11,      kEventAgentAlarmA,  kEventAgentAlarmB,
                             kEventAgentCondition,  kEventBatteryDue};
  // Comparing neighbours is enough: 13 strict steps put all 14 codes in order, a lower rank being
  // more serious.
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(SeriousnessRank(order[i - 1]), SeriousnessRank(order[i])) << order[i];
  EXPECT_EQ(SeriousnessRank(0), kUnranked);
  EXPECT_EQ(SeriousnessRank(kEventOnUtility), kUnranked);
}

TEST(EventCodesTest, LookupsAndTheTextOfTheCodes) {
  // The codes form two runs with a gap, so a code cannot be turned into its row by subtraction
  // alone. The loop below checks the lookup against the real place of each row.
  EXPECT_EQ(EventCodesText(), "1 to 31, 121 to 125");
  EXPECT_TRUE(IsGroupEvent(kEventMonitoringStopped));
  EXPECT_FALSE(IsGroupEvent(kEventOutputOn));
  EXPECT_FALSE(IsEventCode(kNoEvent));
  EXPECT_FALSE(IsEventCode(-1));
  // One past the code of the last row, so the check moves along when the table grows at its end.
  EXPECT_FALSE(IsEventCode(kEventCodes[kEventCodeCount - 1].code + 1));
  for (size_t i = 0; i < kEventCodeCount; ++i) {
    EXPECT_TRUE(IsEventCode(kEventCodes[i].code));
    EXPECT_EQ(EventCodeIndex(kEventCodes[i].code), i);
  }
  EXPECT_EQ(EventCodeIndex(0), std::nullopt);
}

// The API's schema names the codes an event of the web API may carry.
TEST(EventCodesTest, TheApiSchemaTakesTheCodesOfTheTable) {
  const std::string text =
      korval::testing::GetBytes(std::string(KORVAL_SOURCE_DIR) + "/docs/api-v1.schema.json");
  // Stops here when the schema could not be read, because parsing an empty text would throw.
  ASSERT_FALSE(text.empty());
  const nlohmann::json code = nlohmann::json::parse(text)["$defs"]["event"]["properties"]["code"];
  // The first and last rows are taken as the lowest and highest codes, so the table has to stay
  // sorted by code. Changing either end of it means changing the schema too.
  EXPECT_EQ(code["minimum"], static_cast<int>(kEventCodes[0].code));
  EXPECT_EQ(code["maximum"], static_cast<int>(kEventCodes[kEventCodeCount - 1].code));
}

}  // namespace
}  // namespace korval
