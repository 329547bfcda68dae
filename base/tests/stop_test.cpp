/*
 * Checks that a raised stop is seen through its copies and stays raised, while a pulse is used up
 * by the wait that reports it. waitFirst gives the list index of the ready signal, or nullopt on
 * timeout.
 */
#include "base/stop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Stop, OneShotFromAnyThread) {
  Stop s;
  EXPECT_FALSE(s.raised());
  EXPECT_FALSE(s.wait(10ms));
  Stop copy = s;
  std::thread t([copy]() mutable { copy.raise(); });
  EXPECT_TRUE(s.wait(5s));
  t.join();
  EXPECT_TRUE(s.raised());
  s.raise();  // again: no effect
  EXPECT_TRUE(s.wait(0ms));
}

TEST(Stop, WaitFirstReturnsTheReadySignalAndTakesPulses) {
  Stop stop, readerDone;
  Pulse ack;
  EXPECT_EQ(waitFirst({&ack, &stop, &readerDone}, 20ms), std::nullopt);

  ack.notify();
  ack.notify();  // coalesces
  // ack is first in the list, hence 0; this wait uses up both notifications as one.
  EXPECT_EQ(waitFirst({&ack, &stop, &readerDone}, 1s), 0u);
  EXPECT_EQ(waitFirst({&ack, &stop, &readerDone}, 10ms), std::nullopt) << "the pulse was taken";

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    readerDone.raise();
  });
  EXPECT_EQ(waitFirst({&ack, &stop, &readerDone}, 5s), 2u);
  t.join();
  EXPECT_EQ(waitFirst({&ack, &stop, &readerDone}, 0ms), 2u) << "a stop stays raised";

  ack.notify();
  EXPECT_TRUE(ack.take());
  EXPECT_FALSE(ack.take());
}

}  // namespace
}  // namespace base
