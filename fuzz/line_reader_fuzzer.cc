// libFuzzer entry: record and field splitting of arbitrary bytes.
#include "line_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_line_reader, data, size);
}
