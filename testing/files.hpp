// Folders and files for tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace qvtest {

// A folder of its own for one test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    auto tag = base::randomBytes(8);
    path = std::filesystem::temp_directory_path() /
           ("qv-session-test-" + base::hexEncode(tag ? *tag : base::Bytes{}));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return base::utf8Path(path); }
  // Writes a file in the folder and gives its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return base::utf8Path(path / name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      out.push_back(base::utf8Path(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qvtest
