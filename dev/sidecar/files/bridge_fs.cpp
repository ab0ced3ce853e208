/*
 * Serves guest file calls from a store on the host, running one coroutine per guest call. start
 * creates a job and runs it up to its first host call; send_call records the suspended coroutine
 * in waiting_ under the bridge call's id. take_answer finds that entry, stores the answer in the
 * coroutine's frame and resumes it, until the job is done and its reply goes to the guest. A
 * second path, call, uses the same ids but hands the answer to a callback. Jobs own the coroutine
 * frames that waiting_ points into, so an entry must not be resumed after its job is gone.
 */
#include "files/bridge_fs.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/view_files.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"
#include "util/base64.hpp"
#include "util/co_try.hpp"

namespace korvane::devsidecar {

using namespace protocol;
using Json = nlohmann::json;
// Holds a value or an error text. Texts made in this code begin with an error code, such as "EIO
// ".
template <class T>
using Result = FsResult<T>;
using files::Task;

// One guest call being served. The task is the last member: its frames
// refer to the others and go first.
struct BridgeJob {
  BridgeFs& fs;
  // What the answer repeats of the guest call's frame.
  ProtocolSchema schema;
  std::int64_t request_id;
  OwnershipScope ownership;
  // The job's own copy, so a running call does not refer into vms_.
  BridgeFs::Root root;
  std::function<void()> finished{};
  std::unique_ptr<FileBackend> store{};
  // Built over *store and therefore declared after it, so it is destroyed first.
  std::unique_ptr<FileBackend> view{};  // the store as the guest sees the root
  std::optional<Task<ResponsePayload>> task{};
};

namespace {

constexpr std::uint64_t kMaxComposedFile = 64u << 20;  // pwrite rebuilds the file in memory

// Text that a JSON string holds as is: printable ASCII, no quote or backslash.
bool needs_no_escape(std::string_view text) {
  // Built at compile time with an entry for each byte value. Bytes from 0x7f up are false, so
  // non-ASCII text takes the serializer's path.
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
  // The size check comes first because a lone quote would count as both the opening and the
  // closing one.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  json = json.substr(1, json.size() - 2);
  // This also rejects two strings side by side: in "a","b" the inner quotes fail the test.
  if (!needs_no_escape(json)) return std::nullopt;
  return json;
}

// The JSON text of a call's arguments; file content that needs no escaping
// is spliced in rather than run through the serializer.
std::string args_text(Json args) {
  // Must be given an object. dump throws on text that is not UTF-8, which host turns into an
  // error.
  auto content = args.find("content");
  if (content == args.end() || !content->is_string() || !needs_no_escape(content->get_ref<const std::string&>()))
    return args.dump();
  std::string raw = std::move(content->get_ref<std::string&>());
  args.erase(content);
  std::string text = args.dump();
  // {"path":"/a"} loses its brace, then gains ,"content":"QUJD"} at the end. If content was the
  // sole argument, just the opening brace remains, the size is 1 and no comma is added.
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

  // A call that already failed does not suspend; await_resume returns its error at once.
  bool await_ready() const noexcept { return early.has_value(); }
  // Returning false resumes the coroutine immediately, with early set. The op is copied because
  // the error texts still need it, while the arguments are moved. The address of answer stays
  // valid because this object lives in the suspended coroutine's frame.
  bool await_suspend(std::coroutine_handle<> waiter) {
    if (job.fs.send_call(job, op, std::move(args), waiter, &answer)) return true;
    early = "EFBIG the " + op + " call does not fit in a frame";
    return false;
  }
  // Errors come first, ours before the host's. An answer without a result becomes JSON null, which
  // suits calls made for their effect and fails the type check of the others.
  Result<Json> await_resume() {
    if (early) return std::unexpected(*early);
    if (answer.error) return std::unexpected(*answer.error);
    if (!answer.result) return Json();
    // Serves purely as a test here: the view it returns would not survive the move below.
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

// Arguments that cannot be written as JSON do not throw to the caller; they come back as an error
// when the call is awaited.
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
  // An error passes through unchanged; the type test applies to values. The message quotes at most
  // 200 bytes of the answer, since that answer may be a whole file.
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

// Reads a field leniently: one that is missing, negative, fractional or beyond the signed 64-bit
// range gives 0.
std::uint64_t u64(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
}

// Needs a JSON object, as value() throws on other types; its caller passes the result of
// object_answer.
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

// The bytes of call content.
std::optional<std::string> bytes_of(FileContent content) {
  // Text in another encoding is already the bytes. Nothing is returned for invalid Base64, so the
  // caller can tell it from empty content.
  if (content.encoding != ContentEncoding::Base64) return std::move(content.text);
  auto bytes = util::base64_decode(content.text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Content as the store keeps it: Base64 text.
std::string base64_of(FileContent content) {
  // Content marked as Base64 goes on as given, without being decoded or checked here.
  return content.encoding == ContentEncoding::Base64 ? std::move(content.text) : util::base64_encode(content.text);
}

// The file primitives as calls of the store over the JS bridge. The store
// has no partial write, and sets some attributes only together: those
// steps read what they keep first.
class StoreFiles final : public FileBackend {
 public:
  explicit StoreFiles(BridgeJob& job) : job_(job) {}
  bool read_only() const override { return job_.root.read_only; }

  Step<FileContent> read_file(std::string path) override {
    KORVANE_CO_LET(text, text_answer(co_await host(job_, "readFile", path_of(path)), "readFile"));
    // The store's text is already Base64, so it is labelled and passed on without decoding.
    co_return FileContent{std::move(text), ContentEncoding::Base64};
  }

  Step<void> write_file(std::string path, FileContent content, std::optional<std::uint32_t> mode) override {
    Json args = path_of(path);
    args["content"] = base64_of(std::move(content));  // moved: a braced list would copy it
    // Without a mode the key is absent from the arguments, rather than sent as 0 or null.
    if (mode) args["mode"] = *mode;
    co_return nothing(co_await host(job_, "writeFile", std::move(args)));
  }

  Step<FileContent> pread(std::string path, std::uint64_t offset, std::uint64_t len) override {
    const Json args = {{"path", path}, {"offset", offset}, {"len", len}};
    KORVANE_CO_LET(text, text_answer(co_await host(job_, "pread", args), "pread"));
    co_return FileContent{std::move(text), ContentEncoding::Base64};
  }

  // The file is read, patched and written back with its mode.
  Step<void> pwrite(std::string path, FileContent content, std::uint64_t offset) override {
    auto data = bytes_of(std::move(content));
    if (!data) co_return fs_fail("EINVAL content is not valid Base64");
    // Subtracting avoids the overflow that offset plus size could have. With offset 67108860 there
    // are 4 bytes left below the 64 MiB limit, so writing 8 fails. This bounds the end of the
    // write, before any host call is made.
    if (offset > kMaxComposedFile || data->size() > kMaxComposedFile - offset)
      co_return fs_fail("EFBIG file too large: " + path);
    // The write below replaces the whole file, so its present mode is fetched to be sent along.
    KORVANE_CO_LET(st, co_await lstat(path));
    KORVANE_CO_LET(stored, text_answer(co_await host(job_, "readFile", path_of(path)), "readFile"));
    auto bytes = util::base64_decode(stored);
    if (!bytes) co_return fs_fail("EIO stored content is not valid Base64: " + path);
    // Grows the file but never shortens it. Writing 2 bytes at offset 5 into a 3-byte file gives 7
    // bytes, with zeros at positions 3 and 4; writing 2 bytes at offset 4 into a 10-byte file
    // keeps the size at 10.
    bytes->resize(std::max<std::size_t>(bytes->size(), offset + data->size()), 0);
    std::copy(data->begin(), data->end(), bytes->begin() + static_cast<std::ptrdiff_t>(offset));
    Json args = {{"path", path}, {"content", util::base64_encode(*bytes)}, {"mode", st["mode"]}};
    co_return nothing(co_await host(job_, "writeFile", std::move(args)));
  }

  Step<void> truncate(std::string path, std::uint64_t len) override {
    const Json args = {{"path", path}, {"len", len}};
    co_return nothing(co_await host(job_, "truncate", args));
  }

  // A plain createDir unless parents are asked for.
  Step<void> make_dir(std::string path, std::optional<std::uint32_t> mode, bool parents) override {
    Json args = path_of(path);
    if (parents) args["recursive"] = true;
    if (mode) args["mode"] = *mode;
    co_return nothing(co_await host(job_, parents ? "mkdir" : "createDir", args));
  }

  Step<bool> exists(std::string path) override {
    // An answer without a result is null and fails this check, instead of being read as false.
    KORVANE_CO_LET(exists, shaped(co_await host(job_, "exists", path_of(path)), &Json::is_boolean, "exists"));
    co_return exists.get<bool>();
  }

  Step<Stat> stat(std::string path, bool follow) override {
    const char* op = follow ? "stat" : "lstat";
    KORVANE_CO_LET(st, object_answer(co_await host(job_, op, path_of(path)), op));
    co_return stat_of(st);
  }

  // The listing carries no sizes; a directory's is always 0 in the store.
  Step<std::vector<ListedEntry>> list(std::string dir) override {
    KORVANE_CO_LET(listing, shaped(co_await host(job_, "readDirWithTypes", path_of(dir)), &Json::is_array,
                                   "readDirWithTypes"));
    std::vector<ListedEntry> out;
    for (const auto& item : listing) {
      // The item's own end() stands for no name, so an item that is not an object takes the same
      // error path. One such item fails the whole listing.
      auto name = item.is_object() ? item.find("name") : item.end();
      if (name == item.end() || !name->is_string()) co_return fs_fail("EIO listing item without a name: " + item.dump());
      const bool directory = item.value("isDirectory", false);
      out.push_back({name->get<std::string>(), directory, item.value("isSymbolicLink", false),
                     directory ? std::optional<std::uint64_t>(0) : std::nullopt});
    }
    co_return out;
  }

  Step<void> remove(std::string path, bool directory) override {
    co_return nothing(co_await host(job_, directory ? "removeDir" : "removeFile", path_of(path)));
  }

  Step<void> rename(std::string from, std::string to) override {
    const Json args = {{"oldPath", from}, {"newPath", to}};
    co_return nothing(co_await host(job_, "rename", args));
  }

  Step<void> link(std::string from, std::string to) override {
    const Json args = {{"oldPath", from}, {"newPath", to}};
    co_return nothing(co_await host(job_, "link", args));
  }

  Step<void> symlink(std::string target, std::string path) override {
    // The target is sent as the text given; it is not resolved here.
    const Json args = {{"target", target}, {"path", path}};
    co_return nothing(co_await host(job_, "symlink", args));
  }

  Step<std::string> read_link(std::string path) override {
    co_return text_answer(co_await host(job_, "readLink", path_of(path)), "readLink");
  }

  Step<std::string> realpath(std::string path) override {
    co_return text_answer(co_await host(job_, "realpath", path_of(path)), "realpath");
  }

  // The store replaces the mode whole; chmod changes only the permission bits.
  Step<void> chmod(std::string path, std::uint32_t permissions) override {
    KORVANE_CO_LET(st, co_await lstat(path));
    // Keeps the file type bits: 0100644 with permissions 0755 gives 0100755. The permissions are
    // not masked, so they must lie within 07777.
    const auto mode = (static_cast<std::uint32_t>(u64(st, "mode")) & ~07777u) | permissions;
    const Json args = {{"path", path}, {"mode", mode}};
    co_return nothing(co_await host(job_, "chmod", args));
  }

  Step<void> chown(std::string path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) override {
    co_return co_await set_two("chown", std::move(path), {"uid", uid}, {"gid", gid});
  }

  Step<void> utimes(std::string path, std::optional<std::uint64_t> atime_ms,
                    std::optional<std::uint64_t> mtime_ms) override {
    co_return co_await set_two("utimes", std::move(path), {"atimeMs", atime_ms}, {"mtimeMs", mtime_ms});
  }

 private:
  // Returns the raw object because its callers need fields under the store's own names.
  Task<Result<Json>> lstat(std::string path) {
    co_return object_answer(co_await host(job_, "lstat", path_of(path)), "lstat");
  }
  struct Value {
    // Names both the argument sent and the stat field read when no value was given, so the two
    // must match.
    const char* key;
    std::optional<std::uint64_t> given;
  };
  // The store sets both values at once: a missing one keeps its own.
  Step<void> set_two(const char* op, std::string path, Value a, Value b) {
    Json st;
    // With both values given, the extra round trip to the host is skipped.
    if (!a.given || !b.given) {
      KORVANE_CO_LET(found, co_await lstat(path));
      st = std::move(found);
    }
    Json args = path_of(path);
    // For a chown with uid 1000 and no gid, on a file whose gid is 20, this sends uid 1000 and gid
    // 20. A field the stat lacks is sent as 0.
    for (const Value& v : {a, b}) args[v.key] = v.given ? Json(*v.given) : st.value(v.key, Json(0));
    co_return nothing(co_await host(job_, op, std::move(args)));
  }

  BridgeJob& job_;
};

}  // namespace

BridgeFs::BridgeFs(Send send) : send_(std::move(send)) {}

// waiting_ holds handles and addresses into the jobs' coroutine frames, so it is emptied before
// those frames are destroyed. Jobs dropped here send no reply.
BridgeFs::~BridgeFs() {
  waiting_.clear();
  jobs_.clear();
}

// Walks the document through member, which gives null for a missing key and for a value that is
// not an object. Malformed JSON therefore ends as no root rather than as an exception.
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
  // Just the JSON value true counts; the string "true" or the number 1 leaves the root writable.
  root.read_only = read_only && *read_only == true;
  const Json* limits = member(doc, "limits");
  const Json* resources = limits ? member(*limits, "resources") : nullptr;
  // A negative or fractional limit is ignored and the default stays.
  if (const Json* bytes = resources ? member(*resources, "maxFilesystemBytes") : nullptr;
      bytes && bytes->is_number_unsigned())
    root.max_filesystem_bytes = bytes->get<std::uint64_t>();
  return root;
}

// The VM must be registered, as at() throws for an unknown id.
void BridgeFs::start(const RequestFrame& frame, GuestFilesystemCallRequest request, const std::string& vm_id,
                     std::function<void()> finished) {
  auto owned = std::make_unique<BridgeJob>(*this, frame.schema, frame.request_id, frame.ownership, vms_.at(vm_id),
                                          std::move(finished));
  BridgeJob& job = *owned;
  // The job gets its owner before the store and task are built, because both keep references to it
  // or its members.
  jobs_.emplace(&job, std::move(owned));
  job.store = std::make_unique<StoreFiles>(job);
  if (!job.root.view.empty()) job.view = std::make_unique<ViewFiles>(*job.store, job.root.view);
  job.task.emplace(serve_file_call(job.view ? *job.view : *job.store, std::move(request)));
  job.task->start();
  // A call that needed no host answer, such as one refused at once, is already done and is
  // answered here.
  finish_if_done(job);
}

// Ids count down, and the call id carries the positive number: -5 becomes bridge-fs-5.
bool BridgeFs::send_call(BridgeJob& job, std::string op, std::string args, std::coroutine_handle<> waiter,
                         JsBridgeResultResponse* answer) {
  const auto id = next_id_--;
  auto call =
      JsBridgeCallRequest{"bridge-fs-" + std::to_string(-id), job.root.mount_id, std::move(op), std::move(args)};
  // On failure nothing is registered and the coroutine goes on with an error. The entry is added
  // after sending, so the host's answer must reach take_answer after send_ has returned.
  if (!send_(SidecarRequestFrame{job.schema, id, job.ownership, std::move(call)})) return false;
  waiting_.emplace(id, Waiting{&job, waiter, answer});
  return true;
}

// The callback may run before this returns, when the VM is unknown or the frame cannot be sent.
// There is no guest frame to copy from here, so the schema comes from the codec.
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

// Returns false for an unknown id and leaves the frame untouched, so the caller can still use it.
// Otherwise the payload may have been moved from.
bool BridgeFs::take_answer(SidecarResponseFrame& frame) {
  if (auto call = calls_.find(frame.request_id); call != calls_.end()) {
    // Taken out of the map before it runs, since the callback may make another call and change
    // calls_.
    auto done = std::move(call->second);
    calls_.erase(call);
    if (auto* r = std::get_if<JsBridgeResultResponse>(&frame.payload)) done(std::move(*r));
    else done({{}, {}, "EIO the host answered a bridge call with another kind"});
    return true;
  }
  auto it = waiting_.find(frame.request_id);
  if (it == waiting_.end()) return false;
  // Copied and erased before resuming, because the coroutine may add its next host call to
  // waiting_ before resume returns.
  Waiting w = it->second;
  waiting_.erase(it);
  if (auto* r = std::get_if<JsBridgeResultResponse>(&frame.payload)) *w.answer = std::move(*r);
  else w.answer->error = "EIO the host answered a bridge call with another kind";
  w.waiter.resume();
  // May destroy the job, so it comes after resume has returned and w.job is not used again.
  finish_if_done(*w.job);
  return true;
}

// Does nothing while the job still waits for the host. An exception that take throws becomes an
// EIO rejection, so the guest call is answered in that case too.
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
  // When the reply cannot be sent, a short rejection takes its place, so that the guest is not
  // left waiting for the full one.
  if (!send_(ResponseFrame{job.schema, job.request_id, job.ownership, std::move(reply)}))
    send_(ResponseFrame{job.schema, job.request_id, job.ownership,
                        RejectedResponse{"EFBIG", "EFBIG the answer does not fit in a frame"}});
  // Moved out because the erase destroys the job that holds it. It is called last, when the job is
  // no longer listed, so it may start another call.
  auto finished = std::move(job.finished);
  jobs_.erase(&job);
  if (finished) finished();
}

}  // namespace korvane::devsidecar
