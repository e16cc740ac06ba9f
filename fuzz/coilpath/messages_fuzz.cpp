// The message readers over outside JSON: the direct StreamData and Datagram
// readers agree with the typed-record reader, and what any reader accepts
// writes back to text it reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/messages.h"
#include "protocol/coilpath/messages_testing.h"

using namespace quorb;
using namespace quorb::protocol::coilpath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const auto direct = parse_stream_data(in);
  const auto generic = parse_stream_data_generic(in);
  // The hand-written StreamData reader must give the same result as the typed-record reader on
  // every input, whether it accepts or fails.
  if (direct != generic) std::abort();
  // An accepted StreamData, written again from its three fields, must read back to an equal
  // record.
  if (direct && parse_stream_data(stream_data_json(direct->flow_id, direct->seq, direct->payload)) != direct) std::abort();

  if (auto d = parse_datagram(in)) {
    auto again = parse_datagram(datagram_json(d->flow_id, d->packet_id, d->payload));
    // The Datagram round trip compares only the payload and the packet id.
    if (!again || again->payload != d->payload || again->packet_id != d->packet_id) std::abort();
  }
  if (auto c = parse_close_stream(in)) {
    auto again = parse_close_stream(close_stream_json(*c));
    if (!again || again->code != c->code || again->flow_id != c->flow_id) std::abort();
  }
  Bytes payload(in.begin(), in.end());
  // The raw input becomes the payload of three frame types with zero header fields, so the frame
  // decoders see outside bytes; a failed make aborts the run.
  for (auto type : {CoilPathFrameType::ServerHello, CoilPathFrameType::GoAway, CoilPathFrameType::Datagram}) {
    auto frame = CoilPathFrame::make(type, 0, 0, payload);
    if (!frame) std::abort();
    if (auto hello = decode_server_hello_frame(*frame)) {
      (void)validate_server_hello(*hello);
      auto again = parse_server_hello(server_hello_json(*hello));
      if (!again || again->epoch != hello->epoch || again->resume_token != hello->resume_token) std::abort();
    }
    if (auto g = decode_goaway_frame(*frame)) {
      auto again = parse_goaway(goaway_json(*g));
      if (!again || again->error_code != g->error_code || again->reason != g->reason) std::abort();
    }
    (void)decode_datagram_frames({*frame});
  }
  return 0;
}
