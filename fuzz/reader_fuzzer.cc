// libFuzzer entry: whole-file reader and schema scan over arbitrary files.
#include "reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_reader, data, size);
}
