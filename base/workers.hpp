// Threads for pieces of work that end on their own, such as one per connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Every thread is joined, never detached: finished ones as new ones start, the rest by `wait`.
// So once `wait` returns nothing of them runs on, their thread-local state (OpenSSL's, say)
// included.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { wait(); }

  void start(std::move_only_function<void()> work);
  // Threads whose work has not returned yet.
  std::size_t running() const;
  // Waits for every thread, those started meanwhile included. Never from one of them.
  void wait();

 private:
  std::vector<std::thread> takeFinished();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;  // work returned; the thread is about to end
};

}  // namespace base
