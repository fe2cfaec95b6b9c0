// libFuzzer entry: UTF-8 checks under the three policies.
#include "utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tulmo::fuzz::run_fuzz_check(tulmo::fuzz::check_utf8_input, data, size);
}
