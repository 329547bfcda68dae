// One-shot stop signals and auto-reset pulses, and waiting for the first of several.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>

namespace base {

class Signal {
 public:
  // Any thread; never blocks.
  bool ready() const { return state_->flag.load(std::memory_order_acquire); }

 protected:
  explicit Signal(bool autoReset);
  void set();
  bool takeMark();

 private:
  friend std::optional<std::size_t> waitFirst(std::initializer_list<const Signal*>,
                                              std::optional<std::chrono::milliseconds>);
  struct State {
    std::atomic<bool> flag{false};
    bool autoReset;
  };
  std::shared_ptr<State> state_;
};

// Raised once, from any thread; stays raised. Copies share the signal.
class Stop : public Signal {
 public:
  Stop() : Signal(false) {}
  void raise() { set(); }
  bool raised() const { return ready(); }
  // True when raised within `limit`.
  bool wait(std::chrono::milliseconds limit) const;
  void wait() const;
};

// Set any number of times; a wait that returns it takes the mark (sets coalesce).
// Copies share the pulse.
class Pulse : public Signal {
 public:
  Pulse() : Signal(true) {}
  void notify() { set(); }
  // Takes the mark without blocking; true if it was set.
  bool take();
};

// Waits for the first ready signal in `signals` (checked in order) for at most `limit` (forever
// when absent). Returns its index, taking the mark of a pulse, or nothing on time-out.
std::optional<std::size_t> waitFirst(std::initializer_list<const Signal*> signals,
                                     std::optional<std::chrono::milliseconds> limit);

// d in whole milliseconds, rounded up, so that a wait for it never ends early.
template <typename Rep, typename Period>
std::chrono::milliseconds ceilMs(std::chrono::duration<Rep, Period> d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace base
