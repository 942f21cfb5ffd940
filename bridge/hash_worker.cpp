/*
 * Runs slow checks on one thread while the submitting thread goes on. Submit files a job under its
 * share; Loop takes one job from the share at the front of turn_, runs it and posts the result to
 * io_. mutex_ guards all queue state: a share stands in turn_ exactly once while its queue holds
 * jobs, and waiting_ is the sum of all queues.
 */
#include "bridge/hash_worker.h"

#include <algorithm>

namespace korval::bridge {

HashWorker::HashWorker(asio::io_context& io, size_t capacity)
    : io_(io), capacity_(capacity), thread_([this] { Loop(); }) {}

HashWorker::~HashWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // A check already running is finished first; jobs still queued are dropped and their done is
  // never called.
  thread_.join();
}

bool HashWorker::Submit(const std::string& share, Work work, Done done,
                        std::shared_ptr<std::atomic<bool>> gone) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_ >= capacity_) {
      // Checks of clients that left cost nothing: make room from them first.
      for (auto it = queues_.begin(); it != queues_.end();) {
        auto& jobs = it->second;
        const size_t before = jobs.size();
        std::erase_if(jobs, [](const Job& job) { return job.gone && job.gone->load(); });
        waiting_ -= before - jobs.size();
        if (jobs.empty()) {
          std::erase(turn_, it->first);
          it = queues_.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting_ >= capacity_)
        return false;
    }
    auto& jobs = queues_[share];
    if (jobs.empty())
      turn_.push_back(share);
    jobs.push_back(Job{std::move(work), std::move(done), std::move(gone)});
    ++waiting_;
  }
  ready_.notify_one();
  return true;
}

size_t HashWorker::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void HashWorker::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !turn_.empty(); });
      if (stopping_)
        return;
      const std::string share = turn_.front();
      turn_.pop_front();
      auto it = queues_.find(share);
      if (it == queues_.end() || it->second.empty()) {
        if (it != queues_.end())
          queues_.erase(it);
        continue;
      }
      job = std::move(it->second.front());
      it->second.pop_front();
      --waiting_;
      // A share with work left goes to the back: with three jobs of A and one of B the order is A,
      // B, A, A.
      if (it->second.empty())
        queues_.erase(it);
      else
        turn_.push_back(share);
    }
    if (job.gone && job.gone->load())
      continue;
    // Runs without the lock, so Submit never waits for a hash.
    const bool result = job.work();
    asio::post(io_, [done = std::move(job.done), result] { done(result); });
  }
}

}  // namespace korval::bridge
