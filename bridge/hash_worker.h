// Password hashes are slow on purpose (15 ms for yescrypt), so the bridge's
// one loop never computes them: a thread of their own takes them from a
// bounded queue, one client share after another (a remote network, a local
// user), so that a flood from one share delays its own logins and not those
// of the others; each result is posted back to the loop.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korval::bridge {

class HashWorker {
 public:
  using Work = std::function<bool()>;
  using Done = std::function<void(bool)>;

  // capacity: checks waiting at most, all shares together.
  HashWorker(asio::io_context& io, size_t capacity);
  ~HashWorker();
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Queues work for share; done gets its result on the loop's thread. A
  // check whose gone is set by then is skipped (its client left). False,
  // and nothing queued, when the queue is full.
  bool Submit(const std::string& share, Work work, Done done,
              std::shared_ptr<std::atomic<bool>> gone);
  size_t Waiting() const;

 private:
  struct Job {
    Work work;
    Done done;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  void Loop();

  asio::io_context& io_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, std::deque<Job>> queues_;
  std::deque<std::string> turn_;  // the shares with work, in the order they are served
  size_t waiting_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korval::bridge
