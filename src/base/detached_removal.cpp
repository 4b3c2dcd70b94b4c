/*
 * Renames a tree out of the way on the calling thread and queues it for one background worker,
 * which removes trees in the order they were queued. Two counters, queued_ and done_, let a waiter
 * tell when the removals ahead of it have ended.
 */
#include "base/detached_removal.h"

#include <cerrno>
#include <cstdio>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/random.h"
#include "base/tree.h"

namespace base {
namespace {

// One worker for the process, started on first use and never destroyed, so
// that a removal still running at exit meets no destroyed queue.
class Remover {
 public:
  static Remover& instance() {
    static Remover* remover = new Remover();
    return *remover;
  }

  void add(std::string path) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(path));
    ++queued_;
    if (!started_) {
      started_ = true;
      std::thread([this] { work(); }).detach();
    }
    // The worker and the waiters share wake_, so waking just one thread might miss the worker.
    wake_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    // Taken once, so later additions do not prolong the wait: with 3 queued and 1 done it ends
    // when done_ reaches 3.
    const uint64_t until = queued_;
    wake_.wait(lock, [&] { return done_ >= until; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const std::string path = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked during the removal so that add can queue without waiting for the disk.
      lock.unlock();
      (void)removeTree(path);
      lock.lock();
      ++done_;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
  bool started_ = false;
};

}  // namespace

void removeTreeDetached(const std::string& path) {
  std::string target = path;
  if (auto suffix = randomHex(8)) {
    const std::string aside =
        filepath::join({filepath::dir(path), "." + filepath::base(path) + ".removing-" + *suffix});
    // A missing path has nothing to remove.
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      target = aside;
    } else if (errno == ENOENT) {
      return;
    }
  }
  Remover::instance().add(std::move(target));
}

void waitForDetachedRemovals() { Remover::instance().wait(); }

}  // namespace base
