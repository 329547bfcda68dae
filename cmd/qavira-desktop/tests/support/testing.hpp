// Test support shared by the Messenger's and the launcher's release tests: whole files, symbolic
// links made with the system's own call, and checking an outcome against an expected error text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace releases::testing {

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Makes `at` a symbolic link to the file `to`; false where the system does not allow it.
bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to);

// Checks a base::Status or base::Result: success when `want` is empty, else a failure whose text
// is `want`, or begins with it when it ends in "...".
template <typename R>
void expectOutcome(const R& r, std::string_view want) {
  if (want.empty()) {
    EXPECT_TRUE(r) << r.error().text();
    return;
  }
  ASSERT_FALSE(r);
  if (want.ends_with("...")) {
    want.remove_suffix(3);
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), want);
  }
}

}  // namespace releases::testing
