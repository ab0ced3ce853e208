// The sidecar's events of one wire process, as the wire task of a tracked
// process and an exec run read them. A reader that lagged behind the
// connection's broadcast first takes what is still buffered, then asks the
// sidecar's snapshot whether its process has ended, so a skipped exit event
// cannot leave it waiting for ever. An exit the snapshot reports is taken
// from the receiver when its event came meanwhile (it carries the code).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/core/byte_stream.hpp"
#include "client/core/pool.hpp"
#include "runtime/time.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client::process {

class ProcessEvents {
 public:
  struct Output {
    bool is_stderr = false;
    Chunk chunk;
  };
  // The exit event's code; none when the snapshot says the process ended
  // but gives no code.
  struct Exited {
    std::optional<std::int32_t> code;
  };
  struct Closed {};
  struct DeadlinePassed {};
  using Next = std::variant<Output, Exited, Closed, DeadlinePassed>;

  // Subscribe before the start request is sent.
  ProcessEvents(SharedTransport transport, protocol::OwnershipScope scope, std::string wire_process_id)
      : transport_(std::move(transport)),
        scope_(std::move(scope)),
        wire_id_(std::move(wire_process_id)),
        events_(transport_->subscribe_wire_events()) {}

  boost::asio::awaitable<Next> next(std::optional<rt::Clock::time_point> deadline = std::nullopt);

 private:
  // Whether the event belongs to this process, as what it means.
  std::optional<Next> match(transport::WireEvent event) const;
  boost::asio::awaitable<std::optional<Exited>> ask_snapshot() const;

  SharedTransport transport_;
  protocol::OwnershipScope scope_;
  std::string wire_id_;
  transport::EventReceiver events_;
  bool lagged_ = false;
  // The snapshot says the process has ended: what is left in the receiver
  // is read before this answer is given.
  std::optional<Exited> reported_exit_;
};

}  // namespace korvane::client::process
