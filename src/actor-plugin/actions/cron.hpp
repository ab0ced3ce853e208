// The cron actions: scheduleCron, listCronJobs and cancelCronJob over the
// VM's cron manager, their argument and reply records, and the one pump per
// actor that turns the manager's events into "cronEvent" broadcasts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin-abi/positional_decoder.hpp"
#include "actor-plugin/actions/action_call.hpp"
#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "client/cron/cron_jobs.hpp"

namespace korvane::plugin::actions {

struct CronExecDto {
  std::string command;
  std::vector<std::string> args;
  static constexpr std::string_view record_name = "variant CronActionDto::Exec";
  static constexpr auto fields = std::tuple{abi::codec::field("command", &CronExecDto::command),
                                            abi::codec::field("args", &CronExecDto::args, abi::codec::defaulted)};
};
struct CronSessionDto {
  std::string agent_type;
  std::string prompt;
  static constexpr std::string_view record_name = "variant CronActionDto::Session";
  static constexpr auto fields = std::tuple{abi::codec::field("agent_type", &CronSessionDto::agent_type),
                                            abi::codec::field("prompt", &CronSessionDto::prompt)};
};
// Tagged by its member "type" ("exec" or "session"), or an array whose first
// item is the tag.
struct CronActionDto {
  std::variant<CronExecDto, CronSessionDto> action;
};

struct CronJobOptionsDto {
  std::optional<std::string> id;
  std::string schedule;
  CronActionDto action;
  std::optional<client::CronOverlap> overlap;
  static constexpr std::string_view record_name = "CronJobOptionsDto";
  static constexpr auto fields = std::tuple{
      abi::codec::field("id", &CronJobOptionsDto::id, abi::codec::defaulted),
      abi::codec::field("schedule", &CronJobOptionsDto::schedule),
      abi::codec::field("action", &CronJobOptionsDto::action),
      abi::codec::field("overlap", &CronJobOptionsDto::overlap, abi::codec::defaulted)};
};

struct CronJobInfoDto {
  std::string id;
  std::string schedule;
  client::CronOverlap overlap = client::CronOverlap::allow;
  std::optional<double> last_run;  // milliseconds since the epoch
  std::optional<double> next_run;
  static constexpr std::string_view record_name = "CronJobInfoDto";
  static constexpr auto fields = std::tuple{abi::codec::field("id", &CronJobInfoDto::id),
                                            abi::codec::field("schedule", &CronJobInfoDto::schedule),
                                            abi::codec::field("overlap", &CronJobInfoDto::overlap),
                                            abi::codec::field("lastRun", &CronJobInfoDto::last_run),
                                            abi::codec::field("nextRun", &CronJobInfoDto::next_run)};
};

namespace cron {

using actions::ActionCall;

boost::asio::awaitable<void> schedule_cron(ActionCall c);
boost::asio::awaitable<void> list_cron_jobs(ActionCall c);
boost::asio::awaitable<void> cancel_cron_job(ActionCall c);

// The "cronEvent" payload of one event.
std::expected<abi::Bytes, util::Error> encode_cron_event(const client::CronEvent& event);

}  // namespace cron

}  // namespace korvane::plugin::actions

template <>
struct korvane::abi::codec::ValueReader<korvane::plugin::actions::CronActionDto> {
  static ReadResult<korvane::plugin::actions::CronActionDto> read(const ValueDeserializer& d);
};
