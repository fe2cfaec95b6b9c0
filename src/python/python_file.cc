/*
 * Turns a Python object with a read method into a byte source that C++ readers can pull from on
 * threads that do not hold the interpreter lock. python_file_stream rejects text files and
 * unsuitable objects, then wraps the rest with a name for messages. Each read is served from a
 * buffered block while one lasts; otherwise it takes the lock and asks Python for more, by
 * readinto when the object has it. The buffer indexes and the end flag are shared by the calls
 * without a mutex, so one source takes one read at a time.
 */
#include "python/python_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tulmo::python {

namespace {

// Reads a file object in blocks of kBlock bytes: readinto straight into the block (or into the
// caller's room when that is a block or more), else read(n) and a copy.
class PythonFileSource : public ByteSource {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  explicit PythonFileSource(const py::object& file) : file_(file) {
    // Looks the method up once, so later replacements of the attribute on the file object have no
    // effect on this source.
    if (py::hasattr(file, "readinto")) {
      readinto_ = file.attr("readinto");
    } else {
      read_ = file.attr("read");
    }
  }
  // The references to Python objects go with the interpreter lock held.
  ~PythonFileSource() override {
    // The members are emptied here because their own destructors run after this body, when the
    // lock has already been given back.
    py::gil_scoped_acquire lock;
    readinto_ = py::object();
    read_ = py::object();
    file_ = py::object();
  }
  PythonFileSource(const PythonFileSource&) = delete;
  PythonFileSource& operator=(const PythonFileSource&) = delete;

  std::size_t read(char* dst, std::size_t n) override {
    if (begin_ == end_) {
      if (ended_) return 0;
      // With the block used up, a request of 1 MiB or more skips the block and its copy; begin_
      // and end_ stay equal, so the next call fetches again.
      if (n >= kBlock) return fetch(dst, n);
      if (block_.empty()) block_.resize(kBlock);
      begin_ = 0;
      end_ = fetch(block_.data(), kBlock);
      if (end_ == 0) return 0;
    }
    // A short fetch gives a short read: if 100 bytes arrive for a request of 4096, this call
    // returns 100 and the next one fetches again.
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, block_.data() + begin_, take);
    begin_ += take;
    return take;
  }

 private:
  // Up to n bytes from the file object into dst; 0 marks the end.
  std::size_t fetch(char* dst, std::size_t n) {
    py::gil_scoped_acquire lock;
    const std::size_t got = readinto_ ? fetch_into(dst, n) : fetch_copied(dst, n);
    // Once this is set, later reads return 0 without calling Python.
    ended_ = got == 0;
    return got;
  }

  std::size_t fetch_into(char* dst, std::size_t n) {
    auto view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(dst, static_cast<Py_ssize_t>(n), PyBUF_WRITE));
    if (!view) throw py::error_already_set();
    py::object result;
    try {
      result = readinto_(view);
    } catch (py::error_already_set&) {
      release_quietly(view);
      throw;
    }
    view.attr("release")();  // the file object keeps no way into the engine's memory
    if (result.is_none()) throw_no_bytes();
    const auto got = result.cast<Py_ssize_t>();
    if (got < 0 || static_cast<std::size_t>(got) > n) {
      throw py::value_error("readinto() of the file object gave " + std::to_string(got) + " for a buffer of " +
                            std::to_string(n) + " bytes");
    }
    return static_cast<std::size_t>(got);
  }

  std::size_t fetch_copied(char* dst, std::size_t n) {
    py::object data = read_(n);
    if (data.is_none()) throw_no_bytes();
    if (py::isinstance<py::str>(data)) throw_text(file_);
    py::buffer_info bytes = py::buffer(data).request();
    const std::size_t size = static_cast<std::size_t>(bytes.size * bytes.itemsize);
    // Checked before the copy, since an object that ignores n would otherwise make it write past
    // dst.
    if (size > n) {
      throw py::value_error("read() of the file object gave " + std::to_string(size) + " bytes for " +
                            std::to_string(n) + " asked");
    }
    std::memcpy(dst, bytes.ptr, size);
    return size;
  }

  // Releases a view while the file object's own exception is on its way out.
  static void release_quietly(const py::object& view) {
    try {
      view.attr("release")();
    } catch (py::error_already_set&) {
    }
  }

  [[noreturn]] static void throw_no_bytes() {
    throw py::value_error("the file object gave None instead of bytes (a non-blocking stream with no data "
                          "ready); pass a blocking binary file object");
  }

 public:
  [[noreturn]] static void throw_text(const py::handle& file) {
    throw py::type_error("expected a binary file object, got a text one (" +
                         std::string(py::str(py::type::handle_of(file).attr("__name__"))) +
                         "); open the file in binary mode ('rb')");
  }

 private:
  py::object file_, readinto_, read_;
  std::vector<char> block_;
  std::size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
};

std::string name_of(const py::object& file) {
  py::object name = py::getattr(file, "name", py::none());
  return py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string("<file object>");
}

}  // namespace

InputStream python_file_stream(const py::object& file, const std::optional<std::string>& name) {
  // Text files have read() too, so they have to be told apart before the attribute test below
  // would let them through.
  if (py::isinstance(file, py::module_::import("io").attr("TextIOBase"))) PythonFileSource::throw_text(file);
  if (!py::hasattr(file, "read") && !py::hasattr(file, "readinto")) {
    throw py::type_error("expected a binary file object (with read() or readinto()), not " +
                         std::string(py::str(py::type::handle_of(file).attr("__name__"))));
  }
  return InputStream{std::make_unique<PythonFileSource>(file), name ? *name : name_of(file)};
}

}  // namespace tulmo::python
