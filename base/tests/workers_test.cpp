#include "base/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace base {
namespace {

std::atomic<int> threadsGone{0};

// Thread-local state whose end is seen only once its thread has really ended.
struct PerThread {
  bool used = false;
  ~PerThread() {
    if (used) ++threadsGone;
  }
};
thread_local PerThread perThread;

TEST(Workers, WaitReturnsOnlyOnceEveryThreadHasEnded) {
  threadsGone = 0;
  std::atomic<int> ran{0};
  Workers w;
  constexpr int n = 50;
  for (int i = 0; i < n; ++i) {
    w.start([&ran, i] {
      perThread.used = true;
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
      perThread.used = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    EXPECT_EQ(again.running(), 1u);
  }
  EXPECT_EQ(threadsGone, n + 1);
}

}  // namespace
}  // namespace base
