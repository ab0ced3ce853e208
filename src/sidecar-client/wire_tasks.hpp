// The transport's background tasks: the reader (sidecar output to responses,
// events and sidecar requests), the writer (both queues to sidecar input) and
// the task that serves one sidecar request.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::transport {

boost::asio::awaitable<void> run_reader(Fd output, std::weak_ptr<SidecarTransport> transport);
// Replies first, then the two queues in turn while both have frames.
boost::asio::awaitable<void> run_writer(Fd input, rt::Receiver<Frame> replies, rt::Receiver<Frame> requests);

// Serves one sidecar request with `callback`, or, when it is null, answers
// with `refusal` as the error (only for replies that carry an error).
boost::asio::awaitable<void> serve_sidecar_request(protocol::SidecarRequestFrame frame, std::string key,
                                                   WireCallback callback, std::string refusal,
                                                   std::weak_ptr<SidecarTransport> transport);

// Host callback and JS bridge results carry an error text; extension
// envelopes do not.
bool reply_can_carry_error(const protocol::SidecarRequestPayload& request);

// The tasks' way to the record's private parts.
struct ReaderAccess {
  static void reader_ended(SidecarTransport& t);
  static rt::Sender<Frame> reply_sender(SidecarTransport& t);
};

}  // namespace korvane::transport
