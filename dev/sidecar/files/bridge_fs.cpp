#include "files/bridge_fs.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar-protocol/wire_frame_codec.hpp"
#include "util/co_try.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar {

using namespace protocol;
using Json = nlohmann::json;
using Op = GuestFilesystemOperation;
// A step's value, or its failure as an errno-style text ("ENOENT ...").
template <class T>
using Result = std::expected<T, std::string>;

namespace bridge {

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

}  // namespace bridge

using bridge::Task;

// One guest call being served. The task is the last member: its frames
// refer to the others and go first.
struct BridgeJob {
  BridgeFs& fs;
  // What the answer repeats of the guest call's frame.
  ProtocolSchema schema;
  std::int64_t request_id;
  OwnershipScope ownership;
  GuestFilesystemCallRequest request;
  BridgeFs::Root root;
  std::function<void()> finished{};
  std::optional<Task<ResponsePayload>> task{};
};

namespace {

constexpr std::uint64_t kMaxComposedFile = 64u << 20;  // pwrite rebuilds the file in memory

// Text that a JSON string holds as is: printable ASCII, no quote or backslash.
bool needs_no_escape(std::string_view text) {
  static constexpr auto plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  // Folded with & so the loop has no early exit and vectorises.
  bool all = true;
  for (unsigned char c : text) all &= plain[c];
  return all;
}

// The content of a JSON text that is one string without escapes (file
// content is Base64): megabytes of it skip the parser.
std::optional<std::string_view> plain_string(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  json = json.substr(1, json.size() - 2);
  if (!needs_no_escape(json)) return std::nullopt;
  return json;
}

// The JSON text of a call's arguments; file content that needs no escaping
// is spliced in rather than run through the serializer.
std::string args_text(Json args) {
  auto content = args.find("content");
  if (content == args.end() || !content->is_string() || !needs_no_escape(content->get_ref<const std::string&>()))
    return args.dump();
  std::string raw = std::move(content->get_ref<std::string&>());
  args.erase(content);
  std::string text = args.dump();
  text.pop_back();  // the closing brace
  text.reserve(text.size() + raw.size() + 16);
  text += text.size() > 1 ? ",\"content\":\"" : "\"content\":\"";
  text += raw;
  text += "\"}";
  return text;
}

// One bridge call: sends at the first suspension, resumes with the answer.
struct HostCall {
  BridgeJob& job;
  std::string op;
  std::string args;
  std::optional<std::string> early{};  // failed before it was sent
  JsBridgeResultResponse answer{};

  bool await_ready() const noexcept { return early.has_value(); }
  bool await_suspend(std::coroutine_handle<> waiter) {
    if (job.fs.send_call(job, op, std::move(args), waiter, &answer)) return true;
    early = "EFBIG the " + op + " call does not fit in a frame";
    return false;
  }
  Result<Json> await_resume() {
    if (early) return std::unexpected(*early);
    if (answer.error) return std::unexpected(*answer.error);
    if (!answer.result) return Json();
    if (plain_string(*answer.result)) {
      // The quotes come off in place: the content moves down one byte, no second buffer.
      std::string text = std::move(*answer.result);
      text.pop_back();
      text.erase(0, 1);
      return Json(std::move(text));
    }
    auto value = Json::parse(*answer.result, nullptr, false);
    if (value.is_discarded()) return std::unexpected("EIO the host's answer to " + op + " is not JSON");
    return value;
  }
};

HostCall host(BridgeJob& job, std::string op, Json args) {
  HostCall call{job, std::move(op), {}};
  try {
    call.args = args_text(std::move(args));
  } catch (const Json::exception&) {
    call.early = "EINVAL a path or text of the " + call.op + " call is not valid UTF-8";
  }
  return call;
}

// The answer when it has the JSON type the operation promises.
Result<Json> shaped(Result<Json> answer, bool (Json::*is)() const noexcept, std::string_view op) {
  if (answer && !((*answer).*is)())
    return std::unexpected("EIO unexpected answer to " + std::string(op) + ": " +
                           answer->dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 200));
  return answer;
}

Result<Json> object_answer(Result<Json> a, std::string_view op) { return shaped(std::move(a), &Json::is_object, op); }
Result<std::string> text_answer(Result<Json> a, std::string_view op) {
  auto s = shaped(std::move(a), &Json::is_string, op);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(s->get_ref<std::string&>());
}

Json path_of(const std::string& path) { return {{"path", path}}; }

// A call made for its effect: its value is dropped.
Result<void> nothing(Result<Json> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::uint64_t u64(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
}

GuestFilesystemStat stat_of(const Json& j) {
  GuestFilesystemStat s;
  s.mode = static_cast<std::uint32_t>(u64(j, "mode"));
  s.size = u64(j, "size");
  s.blocks = u64(j, "blocks");
  s.dev = u64(j, "dev");
  s.rdev = u64(j, "rdev");
  s.ino = u64(j, "ino");
  s.nlink = u64(j, "nlink");
  s.uid = static_cast<std::uint32_t>(u64(j, "uid"));
  s.gid = static_cast<std::uint32_t>(u64(j, "gid"));
  s.atime_ms = u64(j, "atimeMs");
  s.mtime_ms = u64(j, "mtimeMs");
  s.ctime_ms = u64(j, "ctimeMs");
  s.birthtime_ms = u64(j, "birthtimeMs");
  s.is_directory = j.value("isDirectory", false);
  s.is_symbolic_link = j.value("isSymbolicLink", false);
  return s;
}

std::string child_of(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

bool mutates(Op op) {
  switch (op) {
    case Op::ReadFile:
    case Op::Exists:
    case Op::Stat:
    case Op::Lstat:
    case Op::ReadDir:
    case Op::ReadDirRecursive:
    case Op::Realpath:
    case Op::ReadLink:
    case Op::Pread: return false;
    default: return true;
  }
}

// The rejection for a failure text: its errno word is the code.
RejectedResponse rejection(std::string text) {
  auto word = text.substr(0, text.find(' '));
  const bool errno_like = word.size() > 1 && word[0] == 'E' && std::all_of(word.begin(), word.end(), [](unsigned char c) {
                            return std::isupper(c) || std::isdigit(c);
                          });
  return {errno_like ? std::move(word) : std::string("EIO"), std::move(text)};
}

Result<std::string> destination(const GuestFilesystemCallRequest& r) {
  if (!r.destination_path) return fail("EINVAL missing destination path");
  return *r.destination_path;
}

// The request's content as the store keeps it, Base64 text; taken from the
// request, which needs it no more.
std::string take_content(GuestFilesystemCallRequest& r) {
  if (!r.content) return {};
  return r.encoding == ContentEncoding::Base64 ? std::move(*r.content) : util::base64_encode(*r.content);
}

Task<Result<Json>> lstat(BridgeJob& job, std::string path) {
  co_return object_answer(co_await host(job, "lstat", path_of(path)), "lstat");
}

// The entries below `dir` in order, each directory followed by what it
// holds, down `depth_left` more levels (none: all of them).
Task<Result<void>> list_into(BridgeJob& job, std::string dir, std::optional<std::uint32_t> depth_left, bool sizes,
                             std::vector<GuestDirEntry>& out) {
  KORVANE_CO_LET(listing, shaped(co_await host(job, "readDirWithTypes", path_of(dir)), &Json::is_array,
                                 "readDirWithTypes"));
  for (const auto& item : listing) {
    auto name = item.is_object() ? item.find("name") : item.end();
    if (name == item.end() || !name->is_string()) co_return fail("EIO listing item without a name: " + item.dump());
    GuestDirEntry entry{name->get<std::string>(), child_of(dir, name->get<std::string>()),
                        item.value("isDirectory", false), item.value("isSymbolicLink", false), 0};
    // The listing carries no sizes; a directory's is always 0 in the store.
    if (sizes && !entry.is_directory) {
      KORVANE_CO_LET(st, co_await lstat(job, entry.path));
      entry.size = u64(st, "size");
    }
    const bool descend = entry.is_directory && (!depth_left || *depth_left > 0);
    std::string sub = entry.path;
    out.push_back(std::move(entry));
    if (descend) {
      std::optional<std::uint32_t> next = depth_left ? std::optional(*depth_left - 1) : std::nullopt;
      KORVANE_CO_TRY(co_await list_into(job, std::move(sub), next, sizes, out));
    }
  }
  co_return Result<void>{};
}

// A directory and everything below it, deepest first.
Task<Result<void>> remove_tree(BridgeJob& job, std::string path) {
  KORVANE_CO_LET(real, text_answer(co_await host(job, "realpath", path_of(path)), "realpath"));
  if (real == "/") co_return fail("EBUSY cannot remove root directory");
  std::vector<GuestDirEntry> below;
  KORVANE_CO_TRY(co_await list_into(job, real, std::nullopt, false, below));
  for (auto it = below.rbegin(); it != below.rend(); ++it)
    KORVANE_CO_TRY(co_await host(job, it->is_directory ? "removeDir" : "removeFile", path_of(it->path)));
  co_return nothing(co_await host(job, "removeDir", path_of(real)));
}

Task<Result<void>> copy_entry(BridgeJob& job, std::string from, std::string to, bool recursive) {
  KORVANE_CO_LET(st, co_await lstat(job, from));
  if (st.value("isSymbolicLink", false)) {
    KORVANE_CO_LET(target, text_answer(co_await host(job, "readLink", path_of(from)), "readLink"));
    const Json args = {{"target", target}, {"path", to}};
    co_return nothing(co_await host(job, "symlink", args));
  }
  if (!st.value("isDirectory", false)) {
    KORVANE_CO_LET(content, text_answer(co_await host(job, "readFile", path_of(from)), "readFile"));
    Json args = {{"path", to}, {"content", std::move(content)}, {"mode", st["mode"]}};
    co_return nothing(co_await host(job, "writeFile", std::move(args)));
  }
  if (!recursive) co_return fail("EISDIR is a directory: " + from);
  const Json args = {{"path", to}, {"mode", st["mode"]}};
  KORVANE_CO_TRY(co_await host(job, "createDir", args));
  std::vector<GuestDirEntry> children;
  KORVANE_CO_TRY(co_await list_into(job, from, 0, false, children));
  for (auto& child : children) {
    std::string target = child_of(to, child.name);
    KORVANE_CO_TRY(co_await copy_entry(job, std::move(child.path), std::move(target), true));
  }
  co_return Result<void>{};
}

// Writes `data` at `offset` of an existing file: the store has no partial
// write, so the file is read, patched and written back with its mode.
Task<Result<void>> pwrite(BridgeJob& job, GuestFilesystemCallRequest& r) {
  auto data = util::base64_decode(take_content(r));
  if (!data) co_return fail("EINVAL content is not valid Base64");
  const std::uint64_t offset = r.offset.value_or(0);
  if (offset > kMaxComposedFile || data->size() > kMaxComposedFile - offset)
    co_return fail("EFBIG file too large: " + r.path);
  KORVANE_CO_LET(st, co_await lstat(job, r.path));
  KORVANE_CO_LET(content, text_answer(co_await host(job, "readFile", path_of(r.path)), "readFile"));
  auto bytes = util::base64_decode(content);
  if (!bytes) co_return fail("EIO stored content is not valid Base64: " + r.path);
  bytes->resize(std::max<std::size_t>(bytes->size(), offset + data->size()), 0);
  std::copy(data->begin(), data->end(), bytes->begin() + static_cast<std::ptrdiff_t>(offset));
  Json args = {{"path", r.path}, {"content", util::base64_encode(*bytes)}, {"mode", st["mode"]}};
  co_return nothing(co_await host(job, "writeFile", std::move(args)));
}

Task<Result<GuestFilesystemResultResponse>> run(BridgeJob& job) {
  GuestFilesystemCallRequest& r = job.request;
  GuestFilesystemResultResponse out;
  out.operation = r.operation;
  out.path = r.path;
  if (job.root.read_only && mutates(r.operation)) co_return fail("EROFS read-only file system: " + r.path);
  switch (r.operation) {
    case Op::ReadFile: {
      KORVANE_CO_LET(content, text_answer(co_await host(job, "readFile", path_of(r.path)), "readFile"));
      out.content = std::move(content);
      out.encoding = ContentEncoding::Base64;
      co_return out;
    }
    case Op::WriteFile: {
      Json args = path_of(r.path);
      args["content"] = take_content(r);  // moved: a braced list would copy it
      if (r.mode) args["mode"] = *r.mode;
      KORVANE_CO_TRY(co_await host(job, "writeFile", std::move(args)));
      co_return out;
    }
    case Op::CreateDir:
    case Op::Mkdir: {
      // A plain createDir unless parents are asked for.
      const bool parents = r.recursive;
      Json args = path_of(r.path);
      if (parents) args["recursive"] = true;
      if (r.mode) args["mode"] = *r.mode;
      KORVANE_CO_TRY(co_await host(job, parents ? "mkdir" : "createDir", args));
      co_return out;
    }
    case Op::Exists: {
      KORVANE_CO_LET(exists, shaped(co_await host(job, "exists", path_of(r.path)), &Json::is_boolean, "exists"));
      out.exists = exists.get<bool>();
      co_return out;
    }
    case Op::Stat:
    case Op::Lstat: {
      const char* op = r.operation == Op::Stat ? "stat" : "lstat";
      KORVANE_CO_LET(st, object_answer(co_await host(job, op, path_of(r.path)), op));
      out.stat = stat_of(st);
      co_return out;
    }
    case Op::ReadDir:
    case Op::ReadDirRecursive: {
      std::vector<GuestDirEntry> entries;
      std::optional<std::uint32_t> depth = r.operation == Op::ReadDir ? std::optional<std::uint32_t>(0) : r.max_depth;
      KORVANE_CO_TRY(co_await list_into(job, r.path, depth, true, entries));
      out.entries = std::move(entries);
      co_return out;
    }
    case Op::RemoveFile: KORVANE_CO_TRY(co_await host(job, "removeFile", path_of(r.path))); co_return out;
    case Op::RemoveDir:
    case Op::Remove: {
      bool dir = r.operation == Op::RemoveDir;
      if (!dir) {
        KORVANE_CO_LET(st, co_await lstat(job, r.path));
        dir = st.value("isDirectory", false);
      }
      if (dir && r.recursive) {
        KORVANE_CO_TRY(co_await remove_tree(job, r.path));
      } else {
        KORVANE_CO_TRY(co_await host(job, dir ? "removeDir" : "removeFile", path_of(r.path)));
      }
      co_return out;
    }
    case Op::Copy: {
      KORVANE_CO_LET(to, destination(r));
      KORVANE_CO_LET(real_from, text_answer(co_await host(job, "realpath", path_of(r.path)), "realpath"));
      KORVANE_CO_LET(real_to, text_answer(co_await host(job, "realpath", path_of(to)), "realpath"));
      if (real_to == real_from || real_to.starts_with(child_of(real_from, "")))
        co_return fail("EINVAL cannot copy a path into itself");
      KORVANE_CO_TRY(co_await copy_entry(job, std::move(real_from), std::move(real_to), r.recursive));
      co_return out;
    }
    case Op::Move:
    case Op::Rename:
    case Op::Link: {
      KORVANE_CO_LET(to, destination(r));
      const Json args = {{"oldPath", r.path}, {"newPath", to}};
      KORVANE_CO_TRY(co_await host(job, r.operation == Op::Link ? "link" : "rename", args));
      co_return out;
    }
    case Op::Realpath:
    case Op::ReadLink: {
      const char* op = r.operation == Op::Realpath ? "realpath" : "readLink";
      KORVANE_CO_LET(target, text_answer(co_await host(job, op, path_of(r.path)), op));
      out.target = std::move(target);
      co_return out;
    }
    case Op::Symlink: {
      if (!r.target) co_return fail("EINVAL missing symlink target");
      const Json args = {{"target", *r.target}, {"path", r.path}};
      KORVANE_CO_TRY(co_await host(job, "symlink", args));
      co_return out;
    }
    case Op::Chmod: {
      if (!r.mode) co_return fail("EINVAL missing mode");
      // The store replaces the mode whole; chmod changes only the permission bits.
      KORVANE_CO_LET(st, co_await lstat(job, r.path));
      const auto mode = (static_cast<std::uint32_t>(u64(st, "mode")) & ~07777u) | (*r.mode & 07777u);
      const Json args = {{"path", r.path}, {"mode", mode}};
      KORVANE_CO_TRY(co_await host(job, "chmod", args));
      co_return out;
    }
    case Op::Chown:
    case Op::Utimes: {
      const bool owner = r.operation == Op::Chown;
      // The store sets both values at once: a missing one keeps its own.
      Json st;
      if (owner ? !(r.uid && r.gid) : !(r.atime_ms && r.mtime_ms)) {
        KORVANE_CO_LET(found, co_await lstat(job, r.path));
        st = std::move(found);
      }
      auto pick = [&](const auto& given, const char* key) -> Json {
        return given ? Json(*given) : st.value(key, Json(0));
      };
      Json args = owner ? Json{{"path", r.path}, {"uid", pick(r.uid, "uid")}, {"gid", pick(r.gid, "gid")}}
                        : Json{{"path", r.path},
                               {"atimeMs", pick(r.atime_ms, "atimeMs")},
                               {"mtimeMs", pick(r.mtime_ms, "mtimeMs")}};
      KORVANE_CO_TRY(co_await host(job, owner ? "chown" : "utimes", args));
      co_return out;
    }
    case Op::Truncate: {
      const Json args = {{"path", r.path}, {"len", r.len.value_or(0)}};
      KORVANE_CO_TRY(co_await host(job, "truncate", args));
      co_return out;
    }
    case Op::Pread: {
      Json args = {{"path", r.path}, {"offset", r.offset.value_or(0)}, {"len", r.len.value_or(0)}};
      KORVANE_CO_LET(content, text_answer(co_await host(job, "pread", args), "pread"));
      out.content = std::move(content);
      out.encoding = ContentEncoding::Base64;
      co_return out;
    }
    case Op::Pwrite: KORVANE_CO_TRY(co_await pwrite(job, r)); co_return out;
  }
  co_return fail("ENOSYS unknown guest file operation");
}

Task<ResponsePayload> serve(BridgeJob& job) {
  auto result = co_await run(job);
  if (result) co_return std::move(*result);
  co_return rejection(std::move(result.error()));
}

}  // namespace

BridgeFs::BridgeFs(Send send) : send_(std::move(send)) {}

BridgeFs::~BridgeFs() {
  waiting_.clear();
  jobs_.clear();
}

std::optional<BridgeFs::Root> BridgeFs::bridge_root(const std::string& create_document) {
  auto doc = Json::parse(create_document, nullptr, false);
  auto member = [](const Json& j, const char* key) -> const Json* {
    auto it = j.is_object() ? j.find(key) : j.end();
    return it == j.end() ? nullptr : &*it;
  };
  const Json* native = member(doc, "nativeRoot");
  const Json* plugin = native ? member(*native, "plugin") : nullptr;
  const Json* id = plugin ? member(*plugin, "id") : nullptr;
  if (!id || *id != "js_bridge") return std::nullopt;
  Root root;
  const Json* config = member(*plugin, "config");
  if (const Json* mount = config ? member(*config, "mountId") : nullptr; mount && mount->is_string())
    root.mount_id = mount->get<std::string>();
  const Json* read_only = member(*native, "readOnly");
  root.read_only = read_only && *read_only == true;
  const Json* limits = member(doc, "limits");
  const Json* resources = limits ? member(*limits, "resources") : nullptr;
  if (const Json* bytes = resources ? member(*resources, "maxFilesystemBytes") : nullptr;
      bytes && bytes->is_number_unsigned())
    root.max_filesystem_bytes = bytes->get<std::uint64_t>();
  return root;
}

void BridgeFs::start(const RequestFrame& frame, GuestFilesystemCallRequest request, const std::string& vm_id,
                     std::function<void()> finished) {
  auto owned = std::make_unique<BridgeJob>(*this, frame.schema, frame.request_id, frame.ownership, std::move(request),
                                          vms_.at(vm_id), std::move(finished));
  BridgeJob& job = *owned;
  jobs_.emplace(&job, std::move(owned));
  job.task.emplace(serve(job));
  job.task->start();
  finish_if_done(job);
}

bool BridgeFs::send_call(BridgeJob& job, std::string op, std::string args, std::coroutine_handle<> waiter,
                         JsBridgeResultResponse* answer) {
  const auto id = next_id_--;
  auto call =
      JsBridgeCallRequest{"bridge-fs-" + std::to_string(-id), job.root.mount_id, std::move(op), std::move(args)};
  if (!send_(SidecarRequestFrame{job.schema, id, job.ownership, std::move(call)})) return false;
  waiting_.emplace(id, Waiting{&job, waiter, answer});
  return true;
}

void BridgeFs::call(const std::string& vm_id, const OwnershipScope& scope, std::string op, std::string args,
                    std::function<void(JsBridgeResultResponse)> done) {
  auto root = vms_.find(vm_id);
  if (root == vms_.end()) return done({{}, {}, "EIO the VM's root is gone"});
  const auto id = next_id_--;
  auto request = JsBridgeCallRequest{"bridge-fs-" + std::to_string(-id), root->second.mount_id, std::move(op),
                                     std::move(args)};
  if (!send_(SidecarRequestFrame{wire::protocol_schema(), id, scope, std::move(request)}))
    return done({{}, {}, "EFBIG the call does not fit in a frame"});
  calls_.emplace(id, std::move(done));
}

bool BridgeFs::take_answer(SidecarResponseFrame& frame) {
  if (auto call = calls_.find(frame.request_id); call != calls_.end()) {
    auto done = std::move(call->second);
    calls_.erase(call);
    if (auto* r = std::get_if<JsBridgeResultResponse>(&frame.payload)) done(std::move(*r));
    else done({{}, {}, "EIO the host answered a bridge call with another kind"});
    return true;
  }
  auto it = waiting_.find(frame.request_id);
  if (it == waiting_.end()) return false;
  Waiting w = it->second;
  waiting_.erase(it);
  if (auto* r = std::get_if<JsBridgeResultResponse>(&frame.payload)) *w.answer = std::move(*r);
  else w.answer->error = "EIO the host answered a bridge call with another kind";
  w.waiter.resume();
  finish_if_done(*w.job);
  return true;
}

void BridgeFs::finish_if_done(BridgeJob& job) {
  if (!job.task->done()) return;
  ResponsePayload reply;
  try {
    reply = job.task->take();
  } catch (const std::exception& e) {
    reply = RejectedResponse{"EIO", std::string("EIO ") + e.what()};
  } catch (...) {
    reply = RejectedResponse{"EIO", "EIO unknown failure"};
  }
  if (!send_(ResponseFrame{job.schema, job.request_id, job.ownership, std::move(reply)}))
    send_(ResponseFrame{job.schema, job.request_id, job.ownership,
                        RejectedResponse{"EFBIG", "EFBIG the answer does not fit in a frame"}});
  auto finished = std::move(job.finished);
  jobs_.erase(&job);
  if (finished) finished();
}

}  // namespace korvane::devsidecar
