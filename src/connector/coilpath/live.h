#pragma once
// The live HTTP/2 transport of one CoilPath flow: the request body is a run
// of frames going up, the response body a run of frames coming down.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "net/proxy_stream.h"
#include "protocol/coilpath/frame.h"
#include "protocol/coilpath/profile.h"
#include "transport/h2_client.h"

namespace quorb::connector::coilpath {

namespace pc = protocol::coilpath;

// Encodes the frame (1 MiB limit) and queues it as DATA of the request body
// (end_stream ends the body after it), waiting while the stream's send buffer is full.
boost::asio::awaitable<pc::IngressResult<void>> send_live_request_frame(pc::CoilPathFrame frame,
                                                                        transport::H2SendStream& send,
                                                                        bool end_stream = false);

// The local connection is shared by the two tasks: the uplink only reads it,
// the downlink only writes it.
struct CoilPathUplink {
  std::shared_ptr<net::ProxyStream> local;
  transport::H2SendStream* send = nullptr;  // the request body, kept by the caller
  std::uint64_t flow_id = 0;
  std::uint64_t seq = 2;  // the hello went with 0, the open-stream with 1
};

struct CoilPathDownlink {
  transport::H2RecvStream body;
  std::shared_ptr<net::ProxyStream> local;
  std::uint64_t flow_id = 0;
};

// Local bytes as StreamData frames until the local side ends, then CloseStream
// code 0, which ends the request body. After a failure the body is left open.
boost::asio::awaitable<pc::IngressResult<void>> coilpath_uplink(CoilPathUplink state);
// Response frames to the local connection until the flow ends.
boost::asio::awaitable<pc::IngressResult<void>> coilpath_downlink(CoilPathDownlink state);

}  // namespace quorb::connector::coilpath
