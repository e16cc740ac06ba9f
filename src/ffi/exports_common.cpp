// Process-wide exports: version, last error, freeing returned memory.
#include "quorb/quorb.h"

#include <cstring>

#include "ffi/ffi_support.h"

extern "C" {

// The project version of the top-level CMakeLists.txt.
const char* quorb_version(void) { return QUORB_VERSION_TEXT; }

const char* quorb_last_error(void) { return quorb::ffi::last_error(); }

void quorb_free_string(char* s) { quorb::ffi::free_c_string(s); }

void quorb_free_bytes(uint8_t* buf, size_t len) { quorb::ffi::free_bytes(buf, len); }

}  // extern "C"
