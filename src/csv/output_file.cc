#include "csv/output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "csv/csv_error.h"

namespace tulmo {

namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as for every file the process creates
constexpr int kTemporaryAttempts = 16;
constexpr int kMaxLinks = 40;             // symbolic links followed in a row, as the kernel allows
constexpr std::size_t kMaxNameStem = 200;  // bytes of the file name kept in a temporary's name

// A path split after its last slash: the directory keeps the slash ("" for the current directory).
struct Location {
  std::string directory;
  std::string name;
};

Location split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

const char* directory_path(const std::string& directory) { return directory.empty() ? "." : directory.c_str(); }

bool on_proc(const std::string& directory) {
  struct statfs info;
  return ::statfs(directory_path(directory), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Where the path leads once each symbolic link in its last component is followed, link by link; an
// empty name where no file can lie there (a loop, a link that cannot be read). No location for a link
// of /proc, whose target is a description rather than a path.
std::optional<Location> final_location(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    Location location = split(current);
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return location;
    if (on_proc(location.directory)) return std::nullopt;
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (links == kMaxLinks || length <= 0 || static_cast<std::size_t>(length) == target.size()) {
      return Location{location.directory, std::string()};
    }
    target.resize(static_cast<std::size_t>(length));
    current = target.front() == '/' ? target : location.directory + target;
  }
}

// A new file in the directory under a name that no file has, made from `name`; -1 with the error
// number in `error` (and an empty temporary name) when none can be made.
int open_temporary(int directory_fd, const std::string& name, std::string& temporary, int& error) {
  std::random_device entropy;
  const std::string stem = name.substr(0, kMaxNameStem);
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", entropy());
    temporary = stem + suffix;
    const int fd = ::openat(directory_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) return fd;
    error = errno;
    if (error != EEXIST) break;
  }
  temporary.clear();
  return -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file's data reached the disk; true also where its file system has no such flush.
bool flushed(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

OutputFile::OutputFile(const std::string& path, Compression compression) : path_(path) {
  if (compression != Compression::NONE) compressor_ = Compressor::make(compression);
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) refuse(std::string());
  const std::optional<Location> location =
      exists && !S_ISREG(info.st_mode) ? std::nullopt : final_location(path);  // devices, pipes, directories
  if (!location) {
    open_in_place();
    return;
  }
  directory_ = location->directory;
  name_ = location->name;
  open_beside(exists ? std::optional<Identity>(Identity{info.st_dev, info.st_ino}) : std::nullopt);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlinkat(directory_fd_, temporary_.c_str(), 0);
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

void OutputFile::open_in_place() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd_ < 0) refuse(std::string());
}

void OutputFile::open_beside(const std::optional<Identity>& original) {
  if (name_.empty() || name_ == "." || name_ == "..") refuse(std::string());
  directory_fd_ = ::open(directory_path(directory_), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd_ < 0) refuse(std::string());
  struct stat target;
  const bool replacing = ::fstatat(directory_fd_, name_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) refuse(std::string());
  if (replacing) {
    const bool as_seen = !original || (target.st_dev == original->device && target.st_ino == original->inode);
    if (!S_ISREG(target.st_mode) || !as_seen) refuse(std::string());
    if (target.st_nlink > 1) {
      refuse("it has " + std::to_string(target.st_nlink) + " hard links; only a file with one name is replaced");
    }
    if (::faccessat(directory_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) refuse(std::string());
  }
  int error = 0;
  fd_ = open_temporary(directory_fd_, name_, temporary_, error);
  if (fd_ < 0) {
    refuse("no temporary file can be made in its directory: " + std::generic_category().message(error));
  }
  if (replacing) {
    // The replacement keeps the owner (where this process may set it) and the permissions.
    if (target.st_uid != ::geteuid() || target.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd_, target.st_uid, target.st_gid);
    }
    ::fchmod(fd_, target.st_mode & 07777);
  }
}

void OutputFile::refuse(const std::string& reason) {
  if (directory_fd_ >= 0) ::close(std::exchange(directory_fd_, -1));
  throw CsvFileError("Could not open file for writing: " + path_ + (reason.empty() ? "" : " (" + reason + ")"),
                     CsvErrorFacts::of_path(path_));
}

bool OutputFile::write(const char* data, std::size_t n) const {
  if (!compressor_) return write_bytes(data, n);
  return compressor_->compress(data, n, [this](const char* bytes, std::size_t size) { return write_bytes(bytes, size); });
}

bool OutputFile::write_bytes(const char* data, std::size_t n) const {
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

bool OutputFile::directory_still_at_its_path() const {
  struct stat held, named;
  return ::fstat(directory_fd_, &held) == 0 && ::stat(directory_path(directory_), &named) == 0 &&
         same_file(held, named);
}

void OutputFile::commit() {
  if (compressor_ && !compressor_->finish([this](const char* bytes, std::size_t size) { return write_bytes(bytes, size); })) {
    throw std::runtime_error("Failed to write CSV file: " + path_);
  }
  const bool in_place = temporary_.empty();
  bool done = in_place || flushed(fd_);
  done = ::close(std::exchange(fd_, -1)) == 0 && done;
  if (done && !in_place) {
    done = directory_still_at_its_path() &&
           ::renameat(directory_fd_, temporary_.c_str(), directory_fd_, name_.c_str()) == 0;
    if (done) {
      temporary_.clear();
      done = flushed(directory_fd_);
    }
  }
  if (!done) throw CsvFileError("Failed to write CSV file: " + path_, CsvErrorFacts::of_path(path_));
}

}  // namespace tulmo
