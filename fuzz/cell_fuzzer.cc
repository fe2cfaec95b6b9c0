// libFuzzer entry: null tokens, type inference and value parsing of one cell.
#include "cell_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_cell, data, size);
}
