#include "base/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace base {
namespace {
// Signals are few and rarely set, so one process-wide condition wakes every waiter and each
// re-checks its own signals. This keeps setting a signal free of per-waiter bookkeeping.
std::mutex gMu;
std::condition_variable gCv;
}  // namespace

Signal::Signal(bool autoReset) : state_(std::make_shared<State>()) {
  state_->autoReset = autoReset;
}

void Signal::set() {
  {
    std::lock_guard lock(gMu);
    state_->flag.store(true, std::memory_order_release);
  }
  gCv.notify_all();
}

std::optional<std::size_t> waitFirst(std::initializer_list<const Signal*> signals,
                                     std::optional<std::chrono::milliseconds> limit) {
  auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto firstReady = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const Signal* s : signals) {
      if (s->state_->flag.load(std::memory_order_acquire)) {
        if (s->state_->autoReset) s->state_->flag.store(false, std::memory_order_release);
        return i;
      }
      ++i;
    }
    return std::nullopt;
  };
  std::unique_lock lock(gMu);
  for (;;) {
    if (auto i = firstReady()) return i;
    if (!limit) {
      gCv.wait(lock);
    } else if (gCv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return firstReady();  // a signal set right at the deadline still counts
    }
  }
}

bool Stop::wait(std::chrono::milliseconds limit) const {
  return waitFirst({this}, limit).has_value();
}

void Stop::wait() const {
  waitFirst({this}, std::nullopt);
}

bool Signal::takeMark() {
  std::lock_guard lock(gMu);
  return state_->flag.exchange(false, std::memory_order_acq_rel);
}

bool Pulse::take() {
  return takeMark();
}

}  // namespace base
