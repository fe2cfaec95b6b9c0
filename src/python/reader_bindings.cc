#include "python/bindings.h"

namespace tulmo::python {

void register_reader_classes(py::module_& /*m*/) {}

}  // namespace tulmo::python
