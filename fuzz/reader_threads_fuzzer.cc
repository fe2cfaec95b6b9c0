// libFuzzer entry: the whole-file reader over several threads against one thread.
#include "reader_threads_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_reader_threads, data, size);
}
