// Symbolic links for tests, made with the system's own call.
#pragma once

#include <filesystem>

namespace releases::testing {

// Makes `at` a symbolic link to the file `to`; false where the system does not allow it.
bool makeFileLink(const std::filesystem::path& at, const std::filesystem::path& to);

}  // namespace releases::testing
