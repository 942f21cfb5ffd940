// The hash worker: one share after another, results back on the loop's
// thread, a bounded queue, and no work for a client that left.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/hash_worker.h"

namespace korval::bridge {
namespace {

TEST(HashWorker, AFloodedShareDelaysOnlyItselfAndResultsComeBackOnTheLoop) {
  asio::io_context io;
  auto busy = asio::make_work_guard(io);
  HashWorker worker(io, 64);
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  auto job = [&](const std::string& name, bool result) {
    return std::make_pair(
        [open, result] {
          open.wait();  // nothing is taken before everything is queued
          return result;
        },
        [&, name, result](bool got) {
          EXPECT_EQ(got, result);
          order.push_back(name);
          threads.push_back(std::this_thread::get_id());
        });
  };
  for (int i = 0; i < 10; ++i) {
    auto [work, done] = job("flood" + std::to_string(i), false);
    ASSERT_TRUE(worker.Submit("192.0.2.0/24", work, done, nullptr));
  }
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto [leftWork, leftDone] = job("left", false);
  ASSERT_TRUE(worker.Submit("uid 1000", leftWork, leftDone, gone));
  gone->store(true);
  auto [work, done] = job("right", true);
  ASSERT_TRUE(worker.Submit("uid 0", work, done, nullptr));
  release.set_value();
  for (int i = 0; i < 500 && order.size() < 11; ++i)
    io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(order.size(), 11u);
  // The first flood job may already have been taken; the right login comes
  // within the next round, and the one whose client left never runs.
  const auto right = std::find(order.begin(), order.end(), "right");
  EXPECT_LE(right - order.begin(), 2);
  EXPECT_EQ(std::find(order.begin(), order.end(), "left"), order.end());
  for (const auto& id : threads)
    EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(HashWorker, AFullQueueTakesNoMore) {
  asio::io_context io;
  auto busy = asio::make_work_guard(io);
  HashWorker worker(io, 2);
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  auto work = [open] {
    open.wait();
    return false;
  };
  int done = 0;
  // The worker may hold one in hand: three fit, the fourth or fifth does not.
  int taken = 0;
  for (int i = 0; i < 5; ++i)
    taken += worker.Submit("a", work, [&](bool) { ++done; }, nullptr);
  EXPECT_LE(taken, 3);
  EXPECT_GE(taken, 2);
  release.set_value();
  for (int i = 0; i < 200 && done < taken; ++i)
    io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, taken);
}

}  // namespace
}  // namespace korval::bridge
