// The guest file-system calls of GuestFiles: path rules, the one request every
// guest file operation travels in, and the small operations built on it.
#include <vector>

#include "client/files/guest_files.hpp"
#include "sidecar-protocol/debug.hpp"
#include "util/base64.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace {

using protocol::GuestFilesystemOperation;
using FsResult = std::expected<protocol::GuestFilesystemResultResponse, Failure>;

// Linux's limits on a path and on one of its names, in bytes; the guest's
// kernel enforces them too.
constexpr std::size_t MAX_PATH_BYTES = 4096;
constexpr std::size_t MAX_NAME_BYTES = 255;

bool has_long_name(std::string_view path) {
  std::size_t start = 0;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start = slash + 1))
    if (slash - start > MAX_NAME_BYTES) return true;
  return path.size() - start > MAX_NAME_BYTES;
}

bool at_or_below(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The normal form: "." and empty pieces dropped, ".." applied without
// climbing above the root, one trailing "/" kept.
std::string normal_form(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (!parts.empty() && path.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::expected<void, ClientError> GuestFiles::assert_safe_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(ClientError::PathNotAbsolute{std::string(path)});
  // The guest's kernel reads a NUL as the path's end ("/etc/korvane\0x" would
  // be "/etc/korvane"), so such a text is no path in its normal form.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(ClientError::PathNotNormalized{std::string(path)});
  // Refused as the guest's kernel would refuse it, before any work on it.
  if (path.size() > MAX_PATH_BYTES || has_long_name(path))
    return std::unexpected(ClientError::Kernel{"ENAMETOOLONG", "file name too long: " + std::string(path)});
  if (normal_form(path) != path) return std::unexpected(ClientError::PathNotNormalized{std::string(path)});
  return {};
}

std::expected<void, ClientError> GuestFiles::assert_writable_absolute_path(std::string_view path) {
  if (auto safe = assert_safe_absolute_path(path); !safe) return safe;
  if (at_or_below(path, "/proc") || at_or_below(path, "/etc/korvane"))
    return std::unexpected(ClientError::PathReadOnly{std::string(path)});
  return {};
}

std::string GuestFiles::join_child(std::string_view parent, std::string_view name) {
  std::string out(parent == "/" ? "" : parent);
  out += '/';
  out += name;
  return out;
}

protocol::GuestFilesystemCallRequest GuestFiles::fs_request(GuestFilesystemOperation operation, std::string_view path) {
  protocol::GuestFilesystemCallRequest request;
  request.operation = operation;
  request.path = std::string(path);
  return request;
}

boost::asio::awaitable<FsResult> GuestFiles::guest_fs_call(protocol::GuestFilesystemCallRequest request) const {
  auto scope = protocol::OwnershipScope{vm_ownership()};
  auto payload = protocol::RequestPayload{std::move(request)};
  auto reply = co_await inner_->transport->request_wire_with_frame_limit(std::move(scope), std::move(payload),
                                                                         std::nullopt);
  if (!reply) co_return std::unexpected(Failure(std::move(reply.error())).context("guest filesystem call failed"));
  if (auto* result = std::get_if<protocol::GuestFilesystemResultResponse>(&*reply)) co_return std::move(*result);
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return std::unexpected(Failure(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)}));
  co_return std::unexpected(
      Failure("unexpected response to guest filesystem call: " + protocol::debug_string(*reply)));
}

namespace {

// A read's content as the sidecar sent it; none when it sent none.
struct ReadContent {
  std::string text;
  bool base64 = false;
};

boost::asio::awaitable<std::expected<ReadContent, Failure>> read_content(const GuestFiles& vm, const std::string& path) {
  auto reply = co_await vm.guest_fs_call(GuestFiles::fs_request(GuestFilesystemOperation::ReadFile, path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->content) co_return std::unexpected(Failure("sidecar returned no file content for " + path));
  co_return ReadContent{std::move(*reply->content), reply->encoding == protocol::ContentEncoding::Base64};
}

Failure invalid_base64() { return Failure("invalid base64 text").context("decoding base64 file content"); }

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> GuestFiles::kernel_read_file(
    std::string path) const {
  auto content = co_await read_content(*this, path);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (content->base64) {
    auto bytes = util::base64_decode(content->text);
    if (!bytes) co_return std::unexpected(invalid_base64());
    co_return std::move(*bytes);
  }
  const auto* text = reinterpret_cast<const std::uint8_t*>(content->text.data());
  co_return std::vector<std::uint8_t>(text, text + content->text.size());
}

boost::asio::awaitable<std::expected<void, Failure>> GuestFiles::kernel_write_file(std::string path,
                                                                               FileContent content) const {
  auto request = fs_request(GuestFilesystemOperation::WriteFile, path);
  if (auto* text = std::get_if<std::string>(&content)) {
    request.content = std::move(*text);
  } else {
    request.content = util::base64_encode(std::get<std::vector<std::uint8_t>>(content));
    request.encoding = protocol::ContentEncoding::Base64;
    content = FileContent{};  // the bytes are not held beside their Base64 text
  }
  auto reply = co_await guest_fs_call(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Failure>{};
}

boost::asio::awaitable<std::expected<void, Failure>> GuestFiles::kernel_mkdir(std::string path) const {
  auto reply = co_await guest_fs_call(fs_request(GuestFilesystemOperation::CreateDir, path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Failure>{};
}

boost::asio::awaitable<std::expected<bool, Failure>> GuestFiles::kernel_exists(std::string path) const {
  auto reply = co_await guest_fs_call(fs_request(GuestFilesystemOperation::Exists, path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->exists.value_or(false);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, Failure>> GuestFiles::kernel_readdir(
    std::string path) const {
  auto reply = co_await guest_fs_call(fs_request(GuestFilesystemOperation::ReadDir, path));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<std::string> names;
  if (reply->entries)
    for (auto& entry : *reply->entries) names.push_back(std::move(entry.name));
  co_return names;
}

boost::asio::awaitable<std::expected<void, Failure>> GuestFiles::mkdirp(std::string path) const {
  if (auto writable = assert_writable_absolute_path(path); !writable)
    co_return std::unexpected(Failure(std::move(writable.error())));
  std::string prefix;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      prefix += '/';
      prefix.append(path, start, end - start);
      auto exists = co_await kernel_exists(prefix);
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      if (!*exists)
        if (auto made = co_await kernel_mkdir(prefix); !made) co_return made;
    }
    start = end + 1;
  }
  co_return std::expected<void, Failure>{};
}

namespace {

// The request's frame, or the sidecar's call that carries the content on,
// exceeds the frame size limit.
bool too_large_for_a_frame(const Failure& failure) {
  if (const ClientError* e = failure.client_error()) {
    const auto* kernel = std::get_if<ClientError::Kernel>(&e->value());
    return kernel && kernel->code == "EFBIG";
  }
  const auto* transport = std::get_if<transport::TransportError>(&failure.cause());
  const protocol::ProtocolCodecError* codec = transport ? transport->codec_error() : nullptr;
  return codec && std::holds_alternative<protocol::codec_error::FrameTooLarge>(codec->error);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Failure>> GuestFiles::read_file(std::string path) const {
  if (auto safe = assert_safe_absolute_path(path); !safe) co_return std::unexpected(Failure(std::move(safe.error())));
  co_return co_await kernel_read_file(std::move(path));
}

boost::asio::awaitable<std::expected<std::string, Failure>> GuestFiles::read_file_base64(std::string path) const {
  if (auto safe = assert_safe_absolute_path(path); !safe) co_return std::unexpected(Failure(std::move(safe.error())));
  auto content = co_await read_content(*this, path);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (!content->base64) co_return util::base64_encode(content->text);
  // Strict Base64 has one text per byte string: this one is what encoding
  // the decoded bytes would give.
  if (!util::base64_decoded_size(content->text)) co_return std::unexpected(invalid_base64());
  co_return std::move(content->text);
}

boost::asio::awaitable<std::expected<void, Failure>> GuestFiles::write_file(std::string path, FileContent content) const {
  if (auto writable = assert_writable_absolute_path(path); !writable)
    co_return std::unexpected(Failure(std::move(writable.error())));
  const std::size_t size = std::visit([](const auto& c) { return c.size(); }, content);
  auto written = co_await kernel_write_file(path, std::move(content));
  if (!written && too_large_for_a_frame(written.error())) {
    // The content travels in Base64 inside one frame: name the limit that
    // follows from it instead of leaving the reader with frame sizes.
    const std::size_t limit = inner_->transport->max_frame_bytes() / 4 * 3;
    written.error().context(path + " is " + std::to_string(size) + " bytes, over writeFile's file size limit of " +
                            std::to_string(limit) + " bytes less about 200 for the path and the request");
  }
  co_return written;
}

}  // namespace korvane::client
