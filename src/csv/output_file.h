// The destination file of one CSV write, written with plain system calls.
//
// A new file, or an existing regular file with a single name that this process may write, is
// written under a temporary name in the same directory and renamed over the path by commit(), so
// readers of the path see either its old content (or no file) or the complete new one, never a
// part. Anything else (devices such as /dev/stdout or /dev/full, pipes, symbolic links, files
// with several hard links) is truncated and written in place, as is any path whose directory
// does not let a temporary file be made; such a path keeps whatever reached it before a failure.
#pragma once

#include <cstddef>
#include <string>

namespace tulmo {

class OutputFile {
 public:
  // Throws std::runtime_error "Could not open file for writing: " + path.
  explicit OutputFile(const std::string& path);
  // Closes the file; an uncommitted temporary file is removed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all n bytes (normally in one system call); false on failure. Several threads may call it
  // as long as they take turns.
  bool write(const char* data, std::size_t n) const;
  // Closes the file and puts it in place. Throws std::runtime_error "Failed to write CSV file: " + path.
  void commit();

 private:
  const std::string path_;
  std::string temporary_;  // empty when writing in place
  int fd_ = -1;
};

}  // namespace tulmo
