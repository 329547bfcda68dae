#include "base/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace base {
namespace {

std::atomic<int> threadsGone{0};

// Thread-local state whose end is seen only once its thread has really ended. It holds nothing:
// MinGW frees a thread's thread-local storage before destroying what lives there, so the
// destructor must not read its own members.
struct EndCounter {
  ~EndCounter() { ++threadsGone; }
};

// Made on a thread's first call, so only the threads that call it are counted.
void countThisThreadsEnd() {
  thread_local EndCounter counter;
  (void)counter;
}

TEST(Workers, WaitReturnsOnlyOnceEveryThreadHasEnded) {
  threadsGone = 0;
  std::atomic<int> ran{0};
  Workers w;
  constexpr int n = 50;
  for (int i = 0; i < n; ++i) {
    w.start([&ran, i] {
      countThisThreadsEnd();
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
      ++ran;
    });
  }
  w.wait();
  EXPECT_EQ(ran, n);
  EXPECT_EQ(threadsGone, n);
  EXPECT_EQ(w.running(), 0u);

  // Usable again after a wait; the destructor waits too.
  {
    Workers again;
    again.start([&] {
      countThisThreadsEnd();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    EXPECT_EQ(again.running(), 1u);
  }
  EXPECT_EQ(threadsGone, n + 1);
}

}  // namespace
}  // namespace base
