// Two connected in-memory connections, like a socket pair, for tests without sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/io.hpp"

namespace qvtest {

// Bytes written to one end are read from the other. Each direction buffers at most `capacity`
// bytes; a writer blocks until the reader makes room. Deadlines work as on sockets, including
// on operations already blocked. After close(), the end's own operations fail with errClosed;
// the other end reads what was still buffered and then errEOF, and its writes fail.
// Addresses are "pipe:a" and "pipe:b".
std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> pipePair(
    std::size_t capacity = 64 * 1024);

}  // namespace qvtest
