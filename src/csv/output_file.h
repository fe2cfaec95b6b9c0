// The destination file of one CSV write, written with plain system calls so that a failed write
// never costs the old content of the path.
//
// A regular file (or a path where nothing is yet) is never written where it is. The new content goes
// to a temporary file in the same directory, is flushed to the disk (fsync) and renamed over the file
// by commit(), and then the directory is flushed too: readers of the path see either the old content
// (or no file) or the complete new one, never a part, also after a crash. The directory is held open
// for the whole write and every name in it is used relative to that handle, so the temporary is
// removed on every failure, even when the directory was renamed or removed meanwhile.
//
// - A symbolic link is followed, link by link, to its final target; the temporary is made beside
//   that target and replaces it, so the link stays a link and shows the new content.
// - A file with several hard links is refused before anything is written: only an in-place rewrite
//   would reach its other names, and that can never be atomic.
// - Where no temporary file can be made beside the target (a directory this process may not write,
//   a read-only or immutable directory, no free inode), the write is refused before anything is
//   written.
// - A directory that no longer leads, by its path, to the one held when the new file is complete (it
//   was renamed or removed) fails the write; whatever now lies at its path is not touched.
// - Anything that is not a regular file (devices such as /dev/stdout or /dev/full, pipes), and any
//   path that passes through a link of the /proc file system, is written where it is: such paths
//   have no old content to keep.
// Replaced files keep their permissions, and their owner where the process may set it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "csv/compression.h"

namespace tulmo {

class OutputFile {
 public:
  // Throws std::runtime_error "Could not open file for writing: " + path, followed for the refusals
  // by the reason in parentheses: " (it has N hard links; only a file with one name is replaced)" or
  // " (no temporary file can be made in its directory: " + the system's error text + ")".
  // With a compression other than NONE, the bytes written are compressed into one stream of that format.
  explicit OutputFile(const std::string& path, Compression compression = Compression::NONE);
  // Closes the file; an uncommitted temporary file is removed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all n bytes (normally in one system call); false on failure. Several threads may call it
  // as long as they take turns.
  bool write(const char* data, std::size_t n) const;
  // Ends the compressed stream, flushes and closes the file and puts it in place. Throws std::runtime_error
  // "Failed to write CSV file: " + path, with the temporary removed and the path as it was, unless
  // only the final flush of the directory failed (the new file is then in place but may not survive
  // a crash).
  void commit();

 private:
  // The device and inode numbers of a file, to know it again by.
  struct Identity {
    dev_t device;
    ino_t inode;
  };

  bool write_bytes(const char* data, std::size_t n) const;
  void open_in_place();
  // Opens the directory and a temporary file in it that will replace the file `name_` there (which,
  // where it exists, must be `original` when that is given).
  void open_beside(const std::optional<Identity>& original);
  // Closes the directory and throws "Could not open file for writing: " + path, with the reason if any.
  [[noreturn]] void refuse(const std::string& reason);
  bool directory_still_at_its_path() const;

  const std::string path_;
  std::string directory_;  // the replaced file's directory as a path ("" for the current one)
  std::string name_;       // the replaced file's name in it
  std::string temporary_;  // the temporary file's name in it; empty when writing in place
  int directory_fd_ = -1;
  int fd_ = -1;
  std::unique_ptr<Compressor> compressor_;  // absent for plain output
};

}  // namespace tulmo
