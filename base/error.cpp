/*
 * Implements error values as shared, immutable nodes that hold a text and links to other errors.
 * Wrapping and joining build new nodes that point at the old ones, and Error::is follows those
 * links to find a sentinel by identity, not by text.
 */
#include "base/error.hpp"

#include <cstring>
#include <type_traits>

namespace base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(std::move(cause)), {}})) {}

// Searches depth first, the cause before the joined side. Two errors made separately from the same
// text do not match.
bool Error::is(const Error& target) const {
  if (node_ == target.node_) return true;
  if (node_->cause && node_->cause->is(target)) return true;
  return node_->joined && node_->joined->is(target);
}

Error join(const Error& a, const Error& b) {
  // a becomes the cause and b the joined side, so cause() on the result gives a. Nodes are const
  // once shared, so the node is copied to add b. Joining errEOF and errTimeout gives "EOF\ni/o
  // timeout", and is() finds both.
  Error e(a.text() + "\n" + b.text(), a);
  auto node = std::make_shared<Error::Node>(*e.node_);
  node->joined = std::make_shared<const Error>(b);
  e.node_ = std::move(node);
  return e;
}

Error wrap(std::string_view prefix, const Error& cause) {
  // The cause's text is copied into the new one, so text() shows the whole chain without walking
  // it.
  return Error(std::string(prefix) + ": " + cause.text(), cause);
}

std::string errnoText(int code) {
  char buf[256];
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), char*>) {
    return r;
  } else {
    return r == 0 ? std::string(buf) : "error " + std::to_string(code);
  }
#endif
}

Error errnoError(std::string_view op, int code) {
  return Error(std::string(op) + ": " + errnoText(code));
}

const Error errTimeout("i/o timeout");
const Error errEOF("EOF");
const Error errClosed("use of closed connection");
// Here, after errEOF: globals of one file are made in order, of different files in any order.
const Error errUnexpectedEOF("unexpected EOF", errEOF);

bool isTimeout(const Error& e) {
  return e.is(errTimeout);
}

}  // namespace base
