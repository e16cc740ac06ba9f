// libcrypto is initialised before the test runtime starts: its exit handler
// then runs after the runtime's threads are joined, and their per-thread
// state (random generators, error queues) is freed instead of reported as
// leaked.
#include <openssl/crypto.h>

namespace {
const bool kInitialised = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace
