#include "csv/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

namespace tulmo {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for every file the process creates
constexpr int kTemporaryAttempts = 16;

enum class Target {
  kNewFile,       // nothing at the path yet
  kRegularFile,   // a regular file with one name that we may write: replaced whole
  kInPlace,       // anything else: truncated and written where it is
};

Target classify(const std::string& path, mode_t& mode) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Target::kNewFile : Target::kInPlace;
  mode = info.st_mode & 07777;
  const bool replaceable = S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                           ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  return replaceable ? Target::kRegularFile : Target::kInPlace;
}

// A new file beside path under a name that no file has; -1 (and an empty name) when none can be made.
int open_temporary(const std::string& path, std::string& name) {
  std::random_device entropy;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", entropy());
    name = path + suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  name.clear();
  return -1;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  mode_t mode = 0;
  const Target target = classify(path, mode);
  if (target != Target::kInPlace) {
    fd_ = open_temporary(path, temporary_);
    // The replacement keeps the permissions of the file it replaces.
    if (fd_ >= 0 && target == Target::kRegularFile) ::fchmod(fd_, mode);
  }
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd_ < 0) throw std::runtime_error("Could not open file for writing: " + path);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool OutputFile::write(const char* data, std::size_t n) const {
  while (n > 0) {
    const ssize_t written = ::write(fd_, data, n);
    if (written > 0) {
      data += written;
      n -= static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

void OutputFile::commit() {
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!closed || (!temporary_.empty() && ::rename(temporary_.c_str(), path_.c_str()) != 0)) {
    throw std::runtime_error("Failed to write CSV file: " + path_);
  }
  temporary_.clear();
}

}  // namespace tulmo
