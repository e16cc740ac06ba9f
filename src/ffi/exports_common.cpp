// Process-wide exports: version, last error, freeing returned memory.
#include "quorb/quorb.h"

#include <cstring>

#include "ffi/ffi_support.h"

extern "C" {

const char* quorb_version(void) {
  static const char kVersion[] = "1.0.5";
  return kVersion;
}

const char* quorb_last_error(void) { return quorb::ffi::last_error(); }

void quorb_free_string(char* s) { quorb::ffi::free_c_string(s); }

void quorb_free_bytes(uint8_t* buf, size_t len) { quorb::ffi::free_bytes(buf, len); }

}  // extern "C"
