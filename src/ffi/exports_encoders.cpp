// The client's request encoders: the opening bytes of one proxied connection
// or datagram for apps that dial the node themselves.
#include "ffi/client.h"
#include "ffi/client_encoders.h"
#include "ffi/client_helpers.h"
#include "ffi/ffi_support.h"
#include "quorb/quorb.h"

namespace {

using namespace quorb;
using namespace quorb::ffi;

using Encoder = Result<Bytes, SdkError> (*)(const connector::OutboundClient&, std::string_view, std::uint16_t,
                                            ByteView);

// This is the shared body of both exports; the encoder pointer alone decides between connect and
// UDP framing. It returns 0 and fills out_buf and out_len on success. On any failure it returns -1
// with the reason in the last error, and both outputs are left untouched.
int build_request(Encoder encode, QuorbClient* handle, const char* host, uint16_t port, const uint8_t* payload,
                  size_t len, uint8_t** out_buf, size_t* out_len) {
  return guarded(-1, [&] {
    if (!handle || !out_buf || !out_len) {
      set_last_error("null pointer argument");
      return -1;
    }
    auto text = c_str_arg(host);
    if (!text) {
      set_last_error("host is null or invalid UTF-8");
      return -1;
    }
    // A null payload is treated as empty whatever len says, so payload=nullptr with len=5 encodes
    // no payload bytes.
    const ByteView data = payload ? ByteView(payload, len) : ByteView();
    auto built = encode(*handle->core.outbound_client, *text, port, data);
    if (!built) {
      // The encoder's error is rewrapped as a protocol ClientError, so its text carries that error
      // kind.
      set_last_error(ClientError::protocol(built.error().to_string()).to_string());
      return -1;
    }
    // A null buffer from the copy is reported as out of memory.
    std::uint8_t* buf = to_c_bytes(*built);
    if (!buf) {
      set_last_error("out of memory");
      return -1;
    }
    *out_buf = buf;
    *out_len = built->size();
    return 0;
  });
}

}  // namespace

extern "C" {

int quorb_client_build_connect(QuorbClient* handle, const char* host, uint16_t port, const uint8_t* payload, size_t len,
                               uint8_t** out_buf, size_t* out_len) {
  return build_request(&build_connect_request, handle, host, port, payload, len, out_buf, out_len);
}

int quorb_client_build_udp(QuorbClient* handle, const char* host, uint16_t port, const uint8_t* payload, size_t len,
                           uint8_t** out_buf, size_t* out_len) {
  return build_request(&build_udp_request, handle, host, port, payload, len, out_buf, out_len);
}

}  // extern "C"
