#pragma once
// The live HTTP/2 transport of one CoilPath flow: the request body is a run
// of frames going up, the response body a run of frames coming down.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "net/proxy_stream.h"
#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/profile.h"
#include "transport/h2_client.h"

namespace quorb::proxy::coilpath {

namespace pc = protocol::coilpath;

// Chunks of a live request body (drained by H2SendStream::send_body).
inline constexpr std::size_t kLiveBodyQueue = 32;
using LiveBody = Channel<Bytes>;

// Encodes the frame (1 MiB limit) and queues it as one body chunk, waiting while the queue is full.
boost::asio::awaitable<pc::IngressResult<void>> send_live_request_frame(pc::CoilPathFrame frame,
                                                                        std::shared_ptr<LiveBody> body);

// The local connection is shared by the two tasks: the uplink only reads it,
// the downlink only writes it.
struct CoilPathUplink {
  std::shared_ptr<net::ProxyStream> local;
  std::shared_ptr<LiveBody> body;
  std::uint64_t flow_id = 0;
  std::uint64_t seq = 2;  // the hello went with 0, the open-stream with 1
};

struct CoilPathDownlink {
  transport::H2RecvStream body;
  std::shared_ptr<net::ProxyStream> local;
  std::uint64_t flow_id = 0;
};

// Local bytes as StreamData frames until the local side ends, then CloseStream code 0.
boost::asio::awaitable<pc::IngressResult<void>> coilpath_uplink(CoilPathUplink state);
// Response frames to the local connection until the flow ends.
boost::asio::awaitable<pc::IngressResult<void>> coilpath_downlink(CoilPathDownlink state);

}  // namespace quorb::proxy::coilpath
