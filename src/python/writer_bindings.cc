#include "python/bindings.h"

namespace tulmo::python {

void register_writer_classes(py::module_& /*m*/) {}

}  // namespace tulmo::python
