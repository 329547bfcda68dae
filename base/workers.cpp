/*
 * Runs each piece of work on its own thread. The thread moves its own handle from the running map
 * to the finished list under the mutex; later calls take that list and join outside the lock.
 */
#include "base/workers.hpp"

namespace base {

std::vector<std::thread> Workers::takeFinished() {
  std::vector<std::thread> out;
  out.swap(finished_);
  return out;
}

void Workers::start(std::move_only_function<void()> work) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done = takeFinished();
    std::uint64_t id = next_++;
    // Inserted under the lock the thread takes when its work returns, so it is always found.
    running_.emplace(id, std::thread([this, id, work = std::move(work)]() mutable {
                       // An exception that escapes the work ends the process through
                       // std::terminate, since nothing here catches it.
                       work();
                       std::lock_guard lock(mu_);
                       auto node = running_.extract(id);
                       finished_.push_back(std::move(node.mapped()));
                       idle_.notify_all();
                     }));
  }
  for (auto& t : done) t.join();
}

std::size_t Workers::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void Workers::wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_.empty(); });
    done = takeFinished();
  }
  for (auto& t : done) t.join();
}

}  // namespace base
