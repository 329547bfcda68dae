#include "qvsound/sound.hpp"

namespace qvsound {

// The suite plays sounds only on Windows.
Backend systemBackend() {
  return {};
}

}  // namespace qvsound
