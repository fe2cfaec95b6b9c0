// Temporary CSV files for reader tests, removed when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tulmo::testing {

class TempFiles {
 public:
  TempFiles() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tulmo_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~TempFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes the bytes to a new file and returns its path.
  std::string write(const std::string& bytes) {
    std::string path = (dir_ / ("f" + std::to_string(next_++) + ".csv")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  int next_ = 0;
};

// Runs op and returns the message of the std::runtime_error it throws ("" if none).
template <typename Op>
std::string runtime_error_of(Op&& op) {
  try {
    op();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace tulmo::testing
