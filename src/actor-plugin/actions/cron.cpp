#include "actor-plugin/actions/cron.hpp"

#include <chrono>
#include <utility>

#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin/logger.hpp"
#include "client/korvane.hpp"
#include "runtime/task.hpp"

namespace korvane::abi::codec {

using plugin::actions::CronActionDto;
using plugin::actions::CronExecDto;
using plugin::actions::CronSessionDto;

ReadResult<CronActionDto> ValueReader<CronActionDto>::read(const ValueDeserializer& d) {
  static constexpr std::array<std::string_view, 2> kTags{"exec", "session"};
  const CborValue& v = d.value();
  const CborValue* tag = nullptr;
  CborValue rest;
  if (const auto* m = v.as_map()) {
    CborMap fields;
    for (const auto& entry : *m) {
      if (const auto* key = entry.key.as_text(); key && *key == "type") {
        if (tag) return std::unexpected(std::string("duplicate field `type`"));
        tag = &entry.value;
      } else {
        fields.push_back(entry);
      }
    }
    rest = CborValue(std::move(fields));
  } else if (const auto* a = v.as_array()) {
    if (!a->empty()) tag = &a->front();
    rest = CborValue(a->empty() ? CborArray{} : CborArray(a->begin() + 1, a->end()));
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum CronActionDto"));
  }
  if (!tag) return std::unexpected(std::string("missing field `type`"));
  const std::string* name = tag->as_text();
  if (!name) return std::unexpected(invalid_type(*tag, "variant identifier"));
  if (*name == kTags[0]) {
    auto exec = ValueDeserializer(rest).read<CronExecDto>();
    if (!exec) return std::unexpected(std::move(exec.error()));
    return CronActionDto{std::move(*exec)};
  }
  if (*name == kTags[1]) {
    auto session = ValueDeserializer(rest).read<CronSessionDto>();
    if (!session) return std::unexpected(std::move(session.error()));
    return CronActionDto{std::move(*session)};
  }
  return std::unexpected(detail::unknown_variant(*name, kTags));
}

}  // namespace korvane::abi::codec

namespace korvane::plugin::actions::cron {

namespace {

using client::CronEvent;
using client::Korvane;

struct FireDto {
  std::string job_id;
  std::int64_t time = 0;
  std::string_view type = "cron:fire";
  [[maybe_unused]] static constexpr std::string_view record_name = "FireDto";
  static constexpr auto fields = std::tuple{abi::codec::field("jobId", &FireDto::job_id),
                                            abi::codec::field("time", &FireDto::time),
                                            abi::codec::field("type", &FireDto::type)};
};
struct CompleteDto {
  double duration_ms = 0;
  std::string job_id;
  std::int64_t time = 0;
  std::string_view type = "cron:complete";
  [[maybe_unused]] static constexpr std::string_view record_name = "CompleteDto";
  static constexpr auto fields = std::tuple{abi::codec::field("durationMs", &CompleteDto::duration_ms),
                                            abi::codec::field("jobId", &CompleteDto::job_id),
                                            abi::codec::field("time", &CompleteDto::time),
                                            abi::codec::field("type", &CompleteDto::type)};
};
struct ErrorDto {
  std::string error;
  std::string job_id;
  std::int64_t time = 0;
  std::string_view type = "cron:error";
  [[maybe_unused]] static constexpr std::string_view record_name = "ErrorDto";
  static constexpr auto fields = std::tuple{abi::codec::field("error", &ErrorDto::error),
                                            abi::codec::field("jobId", &ErrorDto::job_id),
                                            abi::codec::field("time", &ErrorDto::time),
                                            abi::codec::field("type", &ErrorDto::type)};
};
template <class E>
struct EventDto {
  E event;
  static constexpr std::string_view record_name = "CronEventDto";
  static constexpr auto fields = std::tuple{abi::codec::field("event", &EventDto::event)};
};

std::int64_t millis(::korvane::cron::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

boost::asio::awaitable<void> event_pump(HostCtx ctx, rt::BroadcastReceiver<CronEvent> events) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      if (next.error().closed()) co_return;
      continue;  // lagged: the missed events are lost
    }
    auto payload = encode_cron_event(*next);
    if (!payload) {
      log_line(spdlog::level::warn, "korvane_actor_plugin::actions::cron", "failed to encode cron event broadcast",
               {{"error", payload.error().chain_text()}});
      continue;
    }
    ctx.broadcast("cronEvent", std::move(*payload));
  }
}

const Korvane* client_of(const ActionCall& c) {
  const Korvane* client = c.vm.korvane();
  if (!client) reply_err(c.ctx, c.request_id, util::Error("korvane vm does not run cron jobs"));
  return client;
}

client::CronAction to_action(CronActionDto dto) {
  if (auto* exec = std::get_if<CronExecDto>(&dto.action))
    return client::CronExecAction{std::move(exec->command), std::move(exec->args)};
  auto& session = std::get<CronSessionDto>(dto.action);
  return client::CronSessionAction{std::move(session.agent_type), std::move(session.prompt), std::nullopt};
}

}  // namespace

std::expected<abi::Bytes, util::Error> encode_cron_event(const CronEvent& event) {
  return std::visit(
      [](const auto& e) -> std::expected<abi::Bytes, util::Error> {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, client::CronFire>)
          return abi::codec::encode_broadcast(EventDto<FireDto>{{e.job_id, millis(e.time)}});
        else if constexpr (std::is_same_v<E, client::CronComplete>)
          return abi::codec::encode_broadcast(EventDto<CompleteDto>{{e.duration_ms, e.job_id, millis(e.time)}});
        else
          return abi::codec::encode_broadcast(EventDto<ErrorDto>{{e.error, e.job_id, millis(e.time)}});
      },
      event);
}

boost::asio::awaitable<void> schedule_cron(ActionCall c) {
  auto args = decode_as<CronJobOptionsDto>(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    co_return;
  }
  const Korvane* client = client_of(c);
  if (!client) co_return;
  // The pump starts before the job is looked at, so it runs even when the
  // job is then refused.
  if (!c.vars.cron_event_pump)
    c.vars.cron_event_pump = rt::spawn(rt::Executor::current(), event_pump(c.ctx, client->on_cron_event()));
  auto& dto = std::get<0>(*args);
  auto scheduled = client->schedule_cron(
      {std::move(dto.schedule), std::move(dto.id), to_action(std::move(dto.action)), dto.overlap});
  if (!scheduled) {
    reply_err(c.ctx, c.request_id, client::error_of(scheduled.error()));
    co_return;
  }
  reply_ok(c.ctx, c.request_id, std::map<std::string, std::string>{{"id", std::move(*scheduled)}});
}

boost::asio::awaitable<void> list_cron_jobs(ActionCall c) {
  const Korvane* client = client_of(c);
  if (!client) co_return;
  std::vector<CronJobInfoDto> out;
  for (auto& job : client->list_cron_jobs()) {
    auto ms = [](const std::optional<::korvane::cron::Instant>& t) {
      return t ? std::optional<double>(static_cast<double>(millis(*t))) : std::nullopt;
    };
    out.push_back({std::move(job.id), std::move(job.schedule), job.overlap, ms(job.last_run), ms(job.next_run)});
  }
  reply_ok(c.ctx, c.request_id, out);
  co_return;
}

boost::asio::awaitable<void> cancel_cron_job(ActionCall c) {
  auto args = decode_as<std::string>(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    co_return;
  }
  const Korvane* client = client_of(c);
  if (!client) co_return;
  client->cancel_cron_job(std::get<0>(*args));
  reply_ok(c.ctx, c.request_id, std::monostate{});
}

}  // namespace korvane::plugin::actions::cron
