#include <windows.h>

#include <gtest/gtest.h>

#include "qvsound/sound.hpp"

namespace qvsound {
namespace {

TEST(SystemSound, PlaysAndLoopsThroughPlaySound) {
  Backend b = systemBackend();
  ASSERT_TRUE(b.play) << "PlaySoundW of winmm.dll";
  ASSERT_TRUE(b.stop);

  Player p(std::move(b));
  p.Play(Connected);
  p.Loop("support", SupportRing);
  p.Play(Message);  // not over the ring
  EXPECT_EQ(p.Looping(), "support");
  EXPECT_TRUE(p.StopLoop("support"));
  p.Play(Ended);

  // The process-wide player is the same one every time and plays on the system backend.
  EXPECT_EQ(&processPlayer(), &processPlayer());
  Loop("call:1", CallRing);
  EXPECT_FALSE(StopLoop("support"));
  EXPECT_TRUE(StopLoop("call:1"));
}

}  // namespace
}  // namespace qvsound
