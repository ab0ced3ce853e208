#include "server/dev_config.hpp"

#include <charconv>
#include <cstdlib>

namespace korvane::devsidecar {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

std::uint64_t number(std::string_view text, std::uint64_t fallback) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace

KindSet parse_kind_set(std::string_view text) {
  KindSet set;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (item == "*") set.all = true;
    else if (!item.empty()) set.names.emplace(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

DevConfig DevConfig::from_environment() {
  DevConfig c;
  std::string_view token = env("KORVANE_SIDECAR_AUTH_TOKEN");
  c.auth_token = token.empty() ? "mudrexa-polint" : std::string(token);
  if (auto limit = env("KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES"); !limit.empty())
    c.max_frame_bytes = static_cast<std::uint32_t>(number(limit, c.max_frame_bytes));
  c.log_path = env("KORVANE_DEV_SIDECAR_LOG");
  c.reject = parse_kind_set(env("KORVANE_DEV_SIDECAR_REJECT"));
  c.wrong_reply = parse_kind_set(env("KORVANE_DEV_SIDECAR_WRONG_REPLY"));
  c.oversized = parse_kind_set(env("KORVANE_DEV_SIDECAR_OVERSIZED"));
  c.garbage = parse_kind_set(env("KORVANE_DEV_SIDECAR_GARBAGE"));
  c.exit_on = parse_kind_set(env("KORVANE_DEV_SIDECAR_EXIT_ON"));
  c.unanswered = parse_kind_set(env("KORVANE_DEV_SIDECAR_UNANSWERED"));
  c.call_host = parse_kind_set(env("KORVANE_DEV_SIDECAR_CALL_HOST"));
  c.call_host_foreign = env("KORVANE_DEV_SIDECAR_CALL_HOST_SCOPE") == "foreign";
  c.no_ready = env("KORVANE_DEV_SIDECAR_NO_READY") == "1";
  c.fetch_reply = env("KORVANE_DEV_SIDECAR_FETCH_REPLY");
  std::string_view delay = env("KORVANE_DEV_SIDECAR_DELAY_MS");
  auto dash = delay.find('-');
  c.delay_min = std::chrono::milliseconds(number(delay.substr(0, dash), 0));
  c.delay_max = dash == std::string_view::npos
                    ? c.delay_min
                    : std::chrono::milliseconds(number(delay.substr(dash + 1), 0));
  if (c.delay_max < c.delay_min) c.delay_max = c.delay_min;
  if (auto limit = env("KORVANE_DEV_SIDECAR_ACP_START_TIMEOUT_MS"); !limit.empty())
    c.acp_start_timeout = std::chrono::milliseconds(number(limit, static_cast<std::uint64_t>(c.acp_start_timeout.count())));
  if (auto bwrap = env("KORVANE_DEV_SIDECAR_BWRAP"); !bwrap.empty()) c.bwrap = bwrap;
  if (auto uid = env("KORVANE_DEV_SIDECAR_GUEST_UID"); !uid.empty()) {
    const auto n = number(uid, c.guest_uid);
    if (n != 0 && n < 0xffffffffu) c.guest_uid = static_cast<std::uint32_t>(n);
  }
  std::string_view init = env("KORVANE_DEV_SIDECAR_INIT");
  c.sandbox_init = init.empty() ? KORVANE_SANDBOX_INIT_PATH : std::string(init);
  return c;
}

}  // namespace korvane::devsidecar
