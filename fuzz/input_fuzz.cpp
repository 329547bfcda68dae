// Input events from the viewer.
#include <cstdint>
#include <cstdlib>

#include "remotedesk/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [ev, ok] = remotedesk::DecodeInput(base::ByteView(data, size));
  if (!ok) return 0;
  // A valid event survives encoding and decoding unchanged.
  auto wire = ev.Encode();
  auto [again, ok2] = remotedesk::DecodeInput(wire);
  if (!ok2 || wire.size() != size || again.Encode() != wire) std::abort();
  if (ev.Kind == remotedesk::inputButton && ev.Button > remotedesk::maxButton) std::abort();
  return 0;
}
