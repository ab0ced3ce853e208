/*
 * Runs plug-in actions against a VM made of in-memory maps and a host instance on an in-memory
 * database. A test fills files and dirs, sends an action through act(), which dispatches it under
 * a fresh id and looks up the reply with that id, and compares the text that ok() or err() makes
 * of it. The VM's methods note calls in shared lists, so a test can also check what an action
 * asked of it. Failures are worded through the client's own error type or in the same kernel error
 * style.
 */
#include "action_fixture.hpp"

#include "actor-plugin/persistence/schema.hpp"
#include "client/korvane.hpp"
#include "actor_db.hpp"
#include "runtime/time.hpp"

namespace korvane::plugin::testing {

namespace {

// The code goes in twice, as the error's code and at the head of its text: ENOENT for "/a" carries
// "ENOENT: /a".
util::Error kernel(std::string code, const std::string& what) {
  return util::Error(client::ClientError(client::ClientError::Kernel{code, code + ": " + what}).message());
}

// Needs an absolute path. "/a/b" gives "/a", and "/a" gives "/" because its only slash is at 0,
// where substr would return an empty string.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Leaves the calling coroutine with the check's message when the check fails, so it fits only
// coroutines whose result can hold an unexpected util::Error. The variable lives inside the if,
// which lets one function use the macro twice.
#define CHECKED(check)                  \
  if (auto korvane_check_ = (check); !korvane_check_) \
  co_return std::unexpected(util::Error(korvane_check_.error().message()))

}  // namespace

// Walks arrays and maps itself, so entries show in their stored order and a key need not be a
// string. out.size() is 1 only before the first entry, which therefore gets no comma. A value with
// no JSON form shows as "! " and the reason.
std::string json_text(const CborValue& v) {
  if (const auto* a = v.as_array()) {
    std::string out = "[";
    for (const auto& e : *a) out += (out.size() > 1 ? "," : "") + json_text(e);
    return out + "]";
  }
  if (const auto* m = v.as_map()) {
    std::string out = "{";
    for (const auto& e : *m) out += (out.size() > 1 ? "," : "") + json_text(e.key) + ":" + json_text(e.value);
    return out + "}";
  }
  auto j = abi::codec::cbor_to_json(v);
  return j ? j->dump() : "! " + j.error();
}

// Only Stat and Remove look at the maps; any other operation succeeds with just the operation and
// path echoed, and is to be checked through fs_calls.
vm::VmOp<protocol::GuestFilesystemResultResponse> MemoryVm::guest_fs_call(protocol::GuestFilesystemCallRequest req) {
  calls.push_back("guest_fs_call");
  fs_calls.push_back(req);
  protocol::GuestFilesystemResultResponse reply;
  reply.operation = req.operation;
  reply.path = req.path;
  using Op = protocol::GuestFilesystemOperation;
  if (req.operation == Op::Stat) {
    bool dir = dirs.count(req.path) > 0;
    auto file = files.find(req.path);
    if (!dir && file == files.end()) co_return std::unexpected(kernel("ENOENT", req.path));
    protocol::GuestFilesystemStat st;
    st.is_directory = dir;
    // Octal, with the file type above the permission bits: 040000 marks a directory and 0100000 a
    // regular file.
    st.mode = dir ? 040755 : 0100644;
    st.size = dir ? 0 : file->second.size();
    st.mtime_ms = 1500;
    reply.stat = st;
  } else if (req.operation == Op::Remove) {
    // The directory set is tried only when no file has the path. Removing a directory leaves the
    // entries below it in place.
    if (!files.erase(req.path) && !dirs.erase(req.path)) co_return std::unexpected(kernel("ENOENT", req.path));
  }
  co_return reply;
}

vm::VmOp<bool> MemoryVm::kernel_exists(std::string path) {
  calls.push_back("kernel_exists");
  if (hang_exists) {
    // Set before the coroutine suspends, so a test can tell that the call is under way before it
    // acts on it.
    entered_hang = true;
    co_await rt::sleep(std::chrono::hours(1));
  }
  co_return files.count(path) > 0 || dirs.count(path) > 0;
}

vm::VmOp<std::vector<std::string>> MemoryVm::kernel_readdir(std::string path) {
  calls.push_back("kernel_readdir");
  if (!dirs.count(path)) co_return std::unexpected(kernel(files.count(path) ? "ENOTDIR" : "ENOENT", path));
  std::vector<std::string> names;
  // The root already ends in a slash; adding another would give "//", which matches nothing.
  const std::string prefix = path == "/" ? "/" : path + "/";
  auto add = [&](const std::string& p) {
    // Keeps direct children only. For "/a" the prefix is "/a/": "/a/b" has no further slash and is
    // listed as "b", while "/a/b/c" is skipped. The first test keeps the root from listing itself
    // under an empty name.
    if (p != path && p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos)
      names.push_back(p.substr(prefix.size()));
  };
  for (const auto& d : dirs) add(d);
  for (const auto& [f, _] : files) add(f);
  co_return names;
}

vm::VmOp<Bytes> MemoryVm::read_file(std::string path) {
  // Noted before the path check, so refused calls show up in the list too.
  calls.push_back("read_file");
  CHECKED(client::Korvane::assert_safe_absolute_path(path));
  auto it = files.find(path);
  if (it == files.end()) co_return std::unexpected(kernel("ENOENT", path));
  co_return it->second;
}

vm::VmOp<void> MemoryVm::write_file(std::string path, Bytes content) {
  calls.push_back("write_file");
  CHECKED(client::Korvane::assert_writable_absolute_path(path));
  // The parent must already exist here; write_files creates it first.
  if (!dirs.count(parent_of(path))) co_return std::unexpected(kernel("ENOENT", path));
  files[path] = std::move(content);
  co_return vm::VmResult<void>{};
}

vm::VmOp<std::vector<vm::BatchReadResult>> MemoryVm::read_files(std::vector<std::string> paths) {
  std::vector<vm::BatchReadResult> out;
  for (auto& p : paths) {
    // Each path has its own result, so one failure does not stop the rest, and each read also adds
    // a "read_file" to calls.
    auto r = co_await read_file(p);
    out.push_back({p, r ? std::optional(*r) : std::nullopt, r ? std::nullopt : std::optional(r.error().outermost())});
  }
  co_return out;
}

vm::VmOp<std::vector<vm::BatchWriteResult>> MemoryVm::write_files(std::vector<vm::BatchWriteEntry> entries) {
  std::vector<vm::BatchWriteResult> out;
  for (auto& e : entries) {
    vm::VmResult<void> r;
    // Checked before mkdirp, since the parent may be writable where the path itself is not, and a
    // refused entry must not leave new directories behind. Each later step runs only while r still
    // holds success.
    if (auto w = client::Korvane::assert_writable_absolute_path(e.path); !w) r = std::unexpected(util::Error(w.error().message()));
    if (r) r = co_await mkdirp(parent_of(e.path));
    if (r) r = co_await write_file(e.path, std::move(e.content));
    out.push_back({e.path, r.has_value(), r ? std::nullopt : std::optional(r.error().outermost())});
  }
  co_return out;
}

vm::VmOp<void> MemoryVm::mkdirp(std::string path) {
  calls.push_back("mkdirp");
  CHECKED(client::Korvane::assert_writable_absolute_path(path));
  // Adds the path and its ancestors but not the root: "/a/b" inserts "/a/b" and "/a".
  for (auto p = path; p != "/"; p = parent_of(p)) dirs.insert(p);
  co_return vm::VmResult<void>{};
}

vm::VmOp<void> MemoryVm::move_path(std::string from, std::string to) {
  calls.push_back("move_path");
  CHECKED(client::Korvane::assert_writable_absolute_path(from));
  CHECKED(client::Korvane::assert_writable_absolute_path(to));
  auto node = files.extract(from);
  if (!node) co_return std::unexpected(kernel("ENOENT", from));
  node.key() = to;
  files.insert(std::move(node));
  co_return vm::VmResult<void>{};
}

vm::VmOp<std::vector<vm::VirtualDirEntry>> MemoryVm::acp_read_dir_with_types(std::string path) {
  CHECKED(client::Korvane::assert_safe_absolute_path(path));
  auto names = co_await kernel_readdir(path);
  if (!names) co_return std::unexpected(std::move(names.error()).context("read dir"));
  std::vector<vm::VirtualDirEntry> out;
  for (auto& n : *names) out.push_back({n, dirs.count((path == "/" ? "/" : path + "/") + n) > 0, false});
  co_return out;
}

vm::VmOp<std::vector<vm::DirEntry>> MemoryVm::readdir_recursive(std::string path) {
  CHECKED(client::Korvane::assert_safe_absolute_path(path));
  std::vector<vm::DirEntry> out;
  for (const auto& [f, b] : files)
    if (f.starts_with(path)) out.push_back({f, vm::DirEntryType::file, b.size()});
  co_return out;
}

vm::VmOp<client::HttpResponse> MemoryVm::fetch(std::uint16_t port, client::HttpRequest request) {
  // Recorded before the answer is chosen, so a test sees refused requests as well.
  fetches.emplace_back(port, std::move(request));
  if (!fetch_answer) co_return std::unexpected(util::Error("kernel error [ECONNREFUSED]: nothing listens"));
  co_return *fetch_answer;
}

vm::VmOp<std::map<std::string, std::vector<std::string>>> MemoryVm::provided_commands() {
  calls.push_back("provided_commands");
  if (!provided) co_return std::unexpected(util::Error("kernel error [EIO]: no commands"));
  co_return *provided;
}

vm::VmOp<void> MemoryVm::shutdown() {
  calls.push_back("shutdown");
  if (fail_shutdown) co_return std::unexpected(util::Error(*fail_shutdown));
  co_return vm::VmResult<void>{};
}

ActionTest::ActionTest() {
  auto db = devhost::ActorDb::open(":memory:");
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE((*db)->exec(persistence::SCHEMA));
  // Taken before the move below. Moving the unique_ptr leaves the database object where it is, so
  // db_ keeps pointing at it but does not own it.
  db_ = db->get();
  instance_ = std::make_unique<devhost::HostInstance>(exports_, completer_, "actor", std::move(*db),
                                                      devhost::ActorOptions{});
  ctx_.emplace(HostCtx::adopt(instance_->table()));
}

void ActionTest::sql(const std::string& script) {
  auto r = db_->exec(script);
  EXPECT_TRUE(r) << r.error();
}

ActionTest::~ActionTest() {
  // The variables go first, then the context, both while instance_, whose table the context uses,
  // is still alive.
  vars_.clear();
  ctx_.reset();
}

std::optional<devhost::Reply> ActionTest::act(std::string name, const Bytes& args) {
  const auto id = next_id_++;
  // The reply has to be recorded by the time this returns; otherwise act() gives nullopt, which
  // ok() and err() show as "! no reply".
  run(actions::dispatch(*ctx_, id, std::move(name), args, vm_, config_, vars_));
  for (auto& r : instance_->records().replies)
    if (r.id == id) return r;
  return std::nullopt;
}

std::string ActionTest::ok(std::string name, const CborValue& args) {
  auto r = act(name, args);
  if (!r) return "! no reply";
  // The "! " marks an outcome the test did not ask for, so a failed comparison shows the error's
  // text.
  if (!r->ok) return "! " + r->text();
  return as_json(r->bytes);
}

std::string ActionTest::err(std::string name, const Bytes& args) {
  auto r = act(std::move(name), args);
  if (!r) return "! no reply";
  if (r->ok) return "! ok " + as_json(r->bytes);
  return r->text();
}

// Encodes the value first; the overload above takes raw bytes, so a test can also send arguments
// that are not valid CBOR.
std::string ActionTest::err(std::string name, const CborValue& args) { return err(std::move(name), cbor(args)); }

}  // namespace korvane::plugin::testing
