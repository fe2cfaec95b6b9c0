// Python binary file objects as input streams of the readers.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "csv/byte_source.h"

namespace tulmo::python {

namespace py = pybind11;

// The stream of a binary file object (anything with readinto(buffer) or read(n) giving bytes),
// read in blocks of 1 MiB with the interpreter lock held for each call into Python only; called
// with the lock held. `name` stands for it in messages (default: its name attribute when that is
// text, else "<file object>"). What the file object raises comes out of the read unchanged.
// TypeError for an object without read() and for a text file object (io.TextIOBase).
InputStream python_file_stream(const py::object& file, const std::optional<std::string>& name);

}  // namespace tulmo::python
