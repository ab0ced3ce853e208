// GuestFiles: a VM's guest files, fetches into the guest and the commands
// its packages provide. Path rules and the one request every guest file
// operation travels in are in guest_fs.cpp; fetch.cpp and
// provided_commands.cpp hold the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/core/failure.hpp"
#include "client/core/vm.hpp"
#include "client/files/fetch_types.hpp"

namespace korvane::client {

// Text or bytes; bytes travel as Base64.
using FileContent = std::variant<std::string, std::vector<std::uint8_t>>;

// A virtual base: the concerns of one client object share its one handle.
class GuestFiles : public virtual Vm {
 public:
  explicit GuestFiles(Vm vm) : Vm(std::move(vm)) {}

  static std::expected<void, ClientError> assert_safe_absolute_path(std::string_view path);
  static std::expected<void, ClientError> assert_writable_absolute_path(std::string_view path);
  static std::string join_child(std::string_view parent, std::string_view name);
  static protocol::GuestFilesystemCallRequest fs_request(protocol::GuestFilesystemOperation operation,
                                                         std::string_view path);

  boost::asio::awaitable<std::expected<protocol::GuestFilesystemResultResponse, Failure>> guest_fs_call(
      protocol::GuestFilesystemCallRequest request) const;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> kernel_read_file(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> kernel_write_file(std::string path, FileContent content) const;
  boost::asio::awaitable<std::expected<void, Failure>> kernel_mkdir(std::string path) const;
  boost::asio::awaitable<std::expected<bool, Failure>> kernel_exists(std::string path) const;
  boost::asio::awaitable<std::expected<std::vector<std::string>, Failure>> kernel_readdir(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> mkdirp(std::string path) const;
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> read_file(std::string path) const;
  // As read_file, the content as canonical Base64 text: the sidecar's own
  // text when it sends Base64 (checked, not decoded and encoded again).
  boost::asio::awaitable<std::expected<std::string, Failure>> read_file_base64(std::string path) const;
  boost::asio::awaitable<std::expected<void, Failure>> write_file(std::string path, FileContent content) const;

  // ---- HTTP into the guest ----
  std::size_t fetch_buffer_limit() const;
  boost::asio::awaitable<std::expected<HttpResponse, Failure>> fetch(std::uint16_t port, HttpRequest request) const;

  // ---- software ----
  // The commands each package provides in the VM, by package name (a
  // package named twice: the later entry wins).
  using ProvidedCommands = std::map<std::string, std::vector<std::string>>;
  boost::asio::awaitable<std::expected<ProvidedCommands, Failure>> provided_commands() const;
};

}  // namespace korvane::client
