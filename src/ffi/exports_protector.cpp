// The process-wide socket protector export.
#include <memory>

#include "ffi/ffi_support.h"
#include "net/socket_protector.h"
#include "quorb/quorb.h"

namespace quorb::ffi {
namespace {

// The app's function and its user data; only a result of exactly 1 accepts.
class AppSocketProtector final : public net::SocketProtector {
 public:
  AppSocketProtector(QuorbSocketProtectFn fn, void* user_data) : fn_(fn), user_data_(user_data) {}
  bool protect(int fd) override { return fn_(fd, user_data_) == 1; }

 private:
  QuorbSocketProtectFn fn_;
  void* user_data_;
};

}  // namespace
}  // namespace quorb::ffi

extern "C" {

int32_t quorb_set_socket_protector(QuorbSocketProtectFn protect, void* user_data) {
  quorb::ffi::clear_last_error();
  try {
    std::shared_ptr<quorb::net::SocketProtector> p;
    if (protect) p = std::make_shared<quorb::ffi::AppSocketProtector>(protect, user_data);
    quorb::net::set_socket_protector(std::move(p));
  } catch (...) {
    // cannot fail towards the app; the slot keeps what it held
  }
  return 0;
}

}  // extern "C"
