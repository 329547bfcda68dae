// Carries out the viewer's input events with SendInput.
#pragma once

#include <mutex>

#include "remotedesk/input.hpp"

namespace remotedesk {

// Sends one synthetic input per event, one event at a time; any thread may call. Events that
// cannot be carried out are dropped, and input that the system refuses (a window of higher
// integrity, say) is lost without an error.
class winInjector final : public Injector {
 public:
  base::Status Inject(const Input& ev, int w, int h, const Mapping& m) override;

 private:
  std::mutex mu_;
};

}  // namespace remotedesk
