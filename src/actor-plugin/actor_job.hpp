// The work the actor loop queues for the worker, in arrival order.
#pragma once

#include <cstdint>
#include <variant>

#include "actor-plugin-abi/owned_buf.hpp"
#include "util/held_bytes.hpp"

namespace korvane::plugin {

namespace job {
struct Action {
  std::uint64_t request_id;
  util::HeldBytes payload;  // the framed action payload, in the host's buffer
};
struct Http {
  std::uint64_t request_id;
  util::HeldBytes payload;  // the HTTP request record
};
struct Sleep {
  std::uint64_t request_id;
};
struct Destroy {
  std::uint64_t request_id;
};
}  // namespace job

using ActorJob = std::variant<job::Action, job::Http, job::Sleep, job::Destroy>;

inline std::uint64_t request_id_of(const ActorJob& j) {
  return std::visit([](const auto& v) { return v.request_id; }, j);
}

}  // namespace korvane::plugin
