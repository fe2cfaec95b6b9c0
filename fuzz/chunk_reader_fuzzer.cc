// libFuzzer entry: chunked reader against the whole-file reader.
#include "chunk_reader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_chunk_reader, data, size);
}
