// The start request of a guest process, shared by tracked processes and
// exec runs, with its answer mapped to the started reply or a ClientError.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/core/vm.hpp"

namespace korvane::client::process {

boost::asio::awaitable<std::expected<protocol::ProcessStartedResponse, ClientError>> send_execute(
    const KorvaneInner& vm, const std::string& wire_process_id, const std::string& program,
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::optional<std::string>& cwd);

}  // namespace korvane::client::process
