/*
 * Builds a guest filesystem request from an operation and a path, leaving anything else at its
 * default.
 */
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::vm {

protocol::GuestFilesystemCallRequest fs_request(protocol::GuestFilesystemOperation op, std::string path) {
  protocol::GuestFilesystemCallRequest req;
  req.operation = op;
  req.path = std::move(path);
  return req;
}

}  // namespace korvane::plugin::vm
