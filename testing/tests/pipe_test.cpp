#include "testing/pipe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace qvtest {
namespace {

using namespace base;

using namespace std::chrono_literals;

std::string readString(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = readFull(c, MutableBytes(reinterpret_cast<std::uint8_t*>(s.data()), n));
  EXPECT_TRUE(r) << r.error().text();
  return s;
}

TEST(Pipe, CarriesBytesBothWaysAndEndsCleanlyOnClose) {
  auto [a, b] = pipePair();
  EXPECT_EQ(a->localAddr(), "pipe:a");
  EXPECT_EQ(a->remoteAddr(), "pipe:b");
  ASSERT_TRUE(a->write(asBytes("hello")));
  EXPECT_EQ(readString(*b, 5), "hello");
  ASSERT_TRUE(b->write(asBytes("world")));
  EXPECT_EQ(readString(*a, 5), "world");

  // What was written before close still arrives; then the reader sees the end.
  ASSERT_TRUE(a->write(asBytes("bye")));
  ASSERT_TRUE(b->write(asBytes("unread")));
  a->close();
  a->close();  // idempotent
  EXPECT_EQ(readString(*b, 3), "bye");
  std::uint8_t buf[8];
  auto eof = b->read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(errEOF));
  auto broken = b->write(asBytes("x"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(errClosed)) << "the writer's own end is open";

  auto ownRead = a->read(buf);
  ASSERT_FALSE(ownRead);
  EXPECT_TRUE(ownRead.error().is(errClosed));
  auto ownWrite = a->write(asBytes("x"));
  ASSERT_FALSE(ownWrite);
  EXPECT_TRUE(ownWrite.error().is(errClosed));
}

TEST(Pipe, BufferIsBoundedAndWritersWaitForRoom) {
  auto [a, b] = pipePair(8);
  a->setWriteDeadline(after(50ms));
  auto w = a->write(asBytes("0123456789abcdefghij"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(isTimeout(w.error()));
  EXPECT_EQ(readString(*b, 8), "01234567") << "only what fitted was written";

  // A large write completes as the reader drains the buffer, bytes in order.
  auto [c, d] = pipePair(4096);
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::thread writer([&, &c = c] { EXPECT_TRUE(c->write(data)); });
  Bytes got(data.size());
  EXPECT_TRUE(readFull(*d, got));
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(Pipe, DeadlinesAndCloseInterruptBlockedOperations) {
  struct Case {
    const char* what;
    bool write;                           // block in write (full buffer) instead of read
    std::function<void(Conn& self)> act;  // what another thread does meanwhile
    const Error& expect;
  };
  const Case cases[] = {
      {"read, deadline moved to now", false, [](Conn& c) { c.setReadDeadline(Clock::now()); },
       errTimeout},
      {"write, deadline moved to now", true, [](Conn& c) { c.setWriteDeadline(Clock::now()); },
       errTimeout},
      {"read, closed", false, [](Conn& c) { c.close(); }, errClosed},
      {"write, closed", true, [](Conn& c) { c.close(); }, errClosed},
  };
  for (const Case& c : cases) {
    auto [a, b] = pipePair(4);
    if (c.write) {
      ASSERT_TRUE(a->write(asBytes("full")));
    }
    // The clock starts before the other thread's sleep can, so the call lasts at least that sleep.
    auto start = Clock::now();
    std::thread other([&, &a = a] {
      std::this_thread::sleep_for(50ms);
      c.act(*a);
    });
    std::uint8_t buf[4];
    std::optional<Error> err;
    if (c.write) {
      if (auto w = a->write(asBytes("more")); !w) err = w.error();
    } else {
      if (auto r = a->read(buf); !r) err = r.error();
    }
    auto took = Clock::now() - start;
    other.join();
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err->is(c.expect)) << c.what << ": " << err->text();
    EXPECT_GE(took, 40ms) << c.what;
    EXPECT_LT(took, 2s) << c.what;
  }
}

TEST(Pipe, ReadWorksAgainAfterATimeout) {
  auto [a, b] = pipePair();
  a->setReadDeadline(after(20ms));
  std::uint8_t buf[4];
  auto r = a->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTimeout(r.error()));
  a->setReadDeadline(std::nullopt);
  ASSERT_TRUE(b->write(asBytes("late")));
  EXPECT_EQ(readString(*a, 4), "late");
}

}  // namespace
}  // namespace qvtest
