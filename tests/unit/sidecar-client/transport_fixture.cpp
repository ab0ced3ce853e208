#include "transport_fixture.hpp"

#include <condition_variable>
#include <thread>

namespace korvane::transport::testing {

boost::asio::awaitable<std::string> authenticate(SidecarTransport& t) {
  // Payloads are named before the co_await: GCC 12 destroys aggregate
  // temporaries of a co_await expression twice.
  protocol::RequestPayload hello = protocol::AuthenticateRequest{"korvane-client", "mudrexa-polint", 7, 1};
  auto reply = co_await t.request_wire(protocol::connection_scope("client-hint"), std::move(hello));
  if (!reply) throw std::runtime_error(reply.error().message());
  auto& auth = std::get<protocol::AuthenticatedResponse>(*reply);
  t.set_max_frame_bytes(auth.max_frame_bytes);
  co_return auth.connection_id;
}

boost::asio::awaitable<VmIds> bring_up_vm(SidecarTransport& t) {
  VmIds ids;
  ids.connection = co_await authenticate(t);
  protocol::RequestPayload open = protocol::OpenSession{protocol::PlacementShared{}, {}};
  auto session = co_await t.request_wire(protocol::connection_scope(ids.connection), std::move(open));
  ids.session = std::get<protocol::SessionOpenedResponse>(session.value()).session_id;
  protocol::RequestPayload create = protocol::CreateVmRequest{{}, "{}"};
  auto vm = co_await t.request_wire(protocol::session_scope(ids.connection, ids.session), std::move(create));
  ids.vm = std::get<protocol::VmCreatedResponse>(vm.value()).vm_id;
  co_return ids;
}

protocol::RequestPayload stdin_write(std::string process_id, std::size_t bytes) {
  return protocol::WriteStdinRequest{std::move(process_id), protocol::Bytes(bytes, 'x')};
}

struct CapturedLog::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::condition_variable_any added;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(msg.payload.data(), msg.payload.size());
    added.notify_all();
  }
  void flush_() override {}
};

CapturedLog::CapturedLog()
    : sink_(std::make_shared<Sink>()),
      logger_(std::make_shared<spdlog::logger>("transport-test", sink_)),
      previous_(spdlog::default_logger()) {
  logger_->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger_);
}

// A reader thread may still hold the logger when the test ends. Were it to drop
// the last reference, the sink would be destroyed on that thread inside spdlog,
// where TSan cannot see the hand-over from this one: retired captures are
// kept until the process exits, when no runtime is left.
CapturedLog::~CapturedLog() {
  spdlog::set_default_logger(previous_);
  static std::mutex retired_mutex;
  static std::vector<std::shared_ptr<spdlog::logger>> retired;
  std::lock_guard lock(retired_mutex);
  retired.push_back(std::move(logger_));
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

bool CapturedLog::contains(std::string_view needle) const {
  for (const auto& line : lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

bool CapturedLog::wait_for(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(sink_->lines_mutex);
  return sink_->added.wait_for(lock, limit, [&] {
    for (const auto& line : sink_->lines)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  });
}

}  // namespace korvane::transport::testing
