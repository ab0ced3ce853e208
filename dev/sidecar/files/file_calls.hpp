// One guest file call served over a set of primitive file operations: a
// VM's own directory of this machine answers them with system calls, a
// host-served root with JS bridge calls (and the sandbox's own mounts from
// this machine). The call's steps are written once, here; each primitive is
// a coroutine, so a backend may wait for the host between steps, or never.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

// A step's value, or its failure as a text whose first word is the errno's
// name ("ENOENT no such file or directory: /a").
template <class T>
using FsResult = std::expected<T, std::string>;

inline std::unexpected<std::string> fs_fail(std::string text) { return std::unexpected(std::move(text)); }

// The errno of a failure text's first word; EIO when it names none.
int errno_named(std::string_view text);
// The failure text of `code` for `path` ("EROFS read-only file system: /usr/a").
std::string errno_text(int code, std::string_view path);

namespace files {

// A lazy coroutine that its awaiter resumes, and that resumes its awaiter
// when it ends. Exceptions travel up to the awaiter.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> awaiter;

    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Back {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().awaiter;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Back{};
    }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().awaiter = awaiter;
    return h_;
  }
  T await_resume() { return take(); }

  // Driving a task that no coroutine awaits.
  void start() { h_.resume(); }
  bool done() const { return h_.done(); }
  T take() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return std::move(*h_.promise().value);
  }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace files

// File content as a call carries it.
struct FileContent {
  std::string text;
  protocol::ContentEncoding encoding = protocol::ContentEncoding::Base64;
};

// One entry of a directory; `size` when the listing knows it.
struct ListedEntry {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::optional<std::uint64_t> size{};
  bool mount_point = false;  // another file system's: a whole-tree walk stops there
};

class FileBackend {
 public:
  template <class T>
  using Step = files::Task<FsResult<T>>;
  using Stat = protocol::GuestFilesystemStat;

  virtual ~FileBackend() = default;
  virtual bool read_only() const { return false; }

  virtual Step<FileContent> read_file(std::string path) = 0;
  virtual Step<void> write_file(std::string path, FileContent content, std::optional<std::uint32_t> mode) = 0;
  virtual Step<FileContent> pread(std::string path, std::uint64_t offset, std::uint64_t len) = 0;  // Base64
  virtual Step<void> pwrite(std::string path, FileContent content, std::uint64_t offset) = 0;
  virtual Step<void> truncate(std::string path, std::uint64_t len) = 0;
  virtual Step<void> make_dir(std::string path, std::optional<std::uint32_t> mode, bool parents) = 0;
  virtual Step<bool> exists(std::string path) = 0;
  virtual Step<Stat> stat(std::string path, bool follow) = 0;
  virtual Step<std::vector<ListedEntry>> list(std::string dir) = 0;
  virtual Step<void> remove(std::string path, bool directory) = 0;
  virtual Step<void> rename(std::string from, std::string to) = 0;
  virtual Step<void> link(std::string from, std::string to) = 0;
  virtual Step<void> symlink(std::string target, std::string path) = 0;
  virtual Step<std::string> read_link(std::string path) = 0;
  virtual Step<std::string> realpath(std::string path) = 0;
  virtual Step<void> chmod(std::string path, std::uint32_t permissions) = 0;
  virtual Step<void> chown(std::string path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) = 0;
  virtual Step<void> utimes(std::string path, std::optional<std::uint64_t> atime_ms,
                            std::optional<std::uint64_t> mtime_ms) = 0;

  // The rejection a failed call answers with; by default the text's first
  // word is its code and the text its message.
  virtual protocol::RejectedResponse rejection(std::string text, const protocol::GuestFilesystemCallRequest& r) const;
};

// Serves one call over `files`; the answer is a result or a rejection.
files::Task<protocol::ResponsePayload> serve_file_call(FileBackend& files, protocol::GuestFilesystemCallRequest request);

std::string child_of(std::string_view dir, std::string_view name);

}  // namespace korvane::devsidecar
