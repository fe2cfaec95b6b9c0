#include "python/bindings.h"

namespace tulmo::python {

void register_transforms(py::module_& /*m*/) {}

}  // namespace tulmo::python
