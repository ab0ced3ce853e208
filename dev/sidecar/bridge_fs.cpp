/*
 * Answers guest filesystem requests by asking the host over the bridge, without blocking for its
 * answers. The work is a chain of Steps: a Step holds either the final reply or one bridge call
 * and the function that turns its outcome into the next Step. first_step picks the opening Step
 * for an operation, and advance sends it. For a call, advance parks the frame, mount and
 * continuation in pending_ under a new id; take_answer finds them by that id, runs the
 * continuation and advances again.
 */
#include "bridge_fs.hpp"

#include <deque>
#include <memory>
#include <vector>

#include "util/base64.hpp"

namespace korvane::devsidecar {
namespace {

using namespace protocol;
using Json = nlohmann::json;
using Step = BridgeFs::Step;
using Outcome = BridgeFs::Outcome;

// "ENOENT no such file: /x" is rejected with the code ENOENT.
Step failed(const std::string& text) {
  // A text without a space becomes the code as a whole.
  return {RejectedResponse{text.substr(0, text.find(' ')), text}, {}, {}, {}};
}

// on_value sees successful values only. An error from the host ends the chain at once with a
// rejection, however many calls came before, so the continuations below need no error path of
// their own.
Step call(std::string op, Json args, std::function<Step(Json)> on_value) {
  return {std::nullopt, std::move(op), std::move(args), [on_value = std::move(on_value)](Outcome o) {
            return o.second ? failed(*o.second) : on_value(std::move(o.first));
          }};
}

GuestFilesystemResultResponse result_of(const GuestFilesystemCallRequest& req) {
  GuestFilesystemResultResponse r;
  r.operation = req.operation;
  r.path = req.path;
  return r;
}

Step answer(GuestFilesystemResultResponse r) { return {std::move(r), {}, {}, {}}; }

// File contents come back as one long Base64 string: taken as it stands
// rather than through the JSON lexer.
Json parse_result(const std::string& text) {
  // The first quote or backslash after the opening quote must be the last character. "QUJD" in
  // quotes is 6 characters with the next quote at index 5, so the 4 between are taken; an escape
  // inside stops the search earlier and sends the text to the parser.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find_first_of("\\\"", 1) == text.size() - 1)
    return Json(text.substr(1, text.size() - 2));
  // Text that is not JSON gives a discarded value instead of an exception.
  return Json::parse(text, nullptr, false);
}

// Anything but a positive integer reads as 0: a missing key, -1 and 12.5 alike. An unsigned value
// past the signed 64-bit range turns negative in the test and reads as 0 too.
std::uint64_t u64(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
}

GuestFilesystemStat stat_of(const Json& j) {
  GuestFilesystemStat s;
  s.mode = static_cast<std::uint32_t>(u64(j, "mode"));
  s.size = u64(j, "size");
  s.blocks = u64(j, "blocks");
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

// The root needs its own case: "/" and "etc" give "/etc", not "//etc", while "/srv" and "a" give
// "/srv/a".
std::string child_of(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::vector<GuestDirEntry> entries_of(const std::string& dir, const Json& listing) {
  std::vector<GuestDirEntry> out;
  if (!listing.is_array()) return out;
  for (const auto& e : listing) {
    auto name = e.value("name", "");
    out.push_back({name, child_of(dir, name), e.value("isDirectory", false), e.value("isSymbolicLink", false), 0});
  }
  return out;
}

// Breadth first, one listing per directory, every entry in listing order.
Step walk(GuestFilesystemResultResponse r, std::shared_ptr<std::deque<std::string>> dirs) {
  // For "/a" holding a directory b and a file c, the first listing adds /a/b and /a/c and queues
  // /a/b. The second lists /a/b, and if that queues nothing, the reply goes out here.
  if (dirs->empty()) return answer(std::move(r));
  auto dir = dirs->front();
  dirs->pop_front();
  return call("readDirWithTypes", {{"path", dir}}, [r = std::move(r), dirs, dir](Json listing) mutable {
    // Set even when the listing is empty, so an empty directory is answered with an empty list
    // rather than with none.
    if (!r.entries) r.entries.emplace();
    for (auto& e : entries_of(dir, listing)) {
      // Links to directories are listed but not entered, so a link to a parent cannot make the
      // walk endless. The path is copied to the queue before the entry is moved away.
      if (e.is_directory && !e.is_symbolic_link) dirs->push_back(e.path);
      r.entries->push_back(std::move(e));
    }
    // This returns the next Step rather than running it, so the stack does not grow with the size
    // of the tree. r is moved along, which is why a continuation may run only once.
    return walk(std::move(r), dirs);
  });
}

Step first_step(const GuestFilesystemCallRequest& req) {
  using Op = GuestFilesystemOperation;
  auto r = result_of(req);
  const Json path = {{"path", req.path}};
  // For operations whose value does not matter: success alone yields the reply with just operation
  // and path.
  auto done = [r](Json) { return answer(r); };
  switch (req.operation) {
    case Op::ReadFile:
      return call("readFile", path, [r](Json content) mutable {
        r.content = content.is_string() ? content.get<std::string>() : "";
        r.encoding = ContentEncoding::Base64;
        return answer(std::move(r));
      });
    case Op::WriteFile: {
      auto content = req.content.value_or("");
      // The bridge carries contents as Base64 in both directions; plain text is encoded here, and
      // content already in Base64 is passed on as it came.
      if (req.encoding != ContentEncoding::Base64) content = util::base64_encode(content);
      return call("writeFile", {{"path", req.path}, {"content", std::move(content)}}, done);
    }
    case Op::Exists:
      return call("exists", path, [r](Json e) mutable {
        r.exists = e.is_boolean() && e.get<bool>();
        return answer(std::move(r));
      });
    case Op::CreateDir: return call("createDir", path, done);
    case Op::Mkdir: return call("mkdir", {{"path", req.path}, {"recursive", req.recursive}}, done);
    case Op::Stat:
    case Op::Lstat:
      return call(req.operation == Op::Stat ? "stat" : "lstat", path, [r](Json s) mutable {
        r.stat = stat_of(s);
        return answer(std::move(r));
      });
    case Op::ReadDir:
      return call("readDirWithTypes", path, [r](Json listing) mutable {
        r.entries = entries_of(r.path, listing);
        return answer(std::move(r));
      });
    // The queue starts with one element, the requested path, and is shared by the continuations.
    case Op::ReadDirRecursive: return walk(r, std::make_shared<std::deque<std::string>>(1, req.path));
    case Op::RemoveFile: return call("removeFile", path, done);
    case Op::RemoveDir: return call("removeDir", path, done);
    case Op::Remove:
      // Two calls: the type decides which removal to ask for. lstat describes a link itself, so a
      // link to a directory goes to removeFile.
      return call("lstat", path, [path, done](Json s) {
        return call(s.value("isDirectory", false) ? "removeDir" : "removeFile", path, done);
      });
    case Op::Move:
    case Op::Rename:
      return call("rename", {{"oldPath", req.path}, {"newPath", req.destination_path.value_or("")}}, done);
    // This Step already holds its reply, so the host is not asked.
    default: return failed("ENOSYS dev sidecar does not serve this call on a host-served root");
  }
}

// A file's Base64 content needs no escaping: written around, not through,
// the JSON writer.
std::string args_text(Json args) {
  auto content = args.find("content");
  if (content == args.end() || !content->is_string()) return args.dump();
  std::string b64 = std::move(content->get_ref<std::string&>());
  args.erase("content");
  std::string text = args.dump();
  // Drops the closing brace so that content can be appended: {"path":"/a"} with content QUJD
  // becomes {"path":"/a","content":"QUJD"}.
  text.pop_back();
  // 14 is the 12 characters of the key with its comma, colon and quotes, plus the closing quote
  // and brace.
  text.reserve(text.size() + b64.size() + 14);
  // A size of 1 means only the opening brace is left, and then no comma may precede the key.
  text += text.size() > 1 ? ",\"content\":\"" : "\"content\":\"";
  text += b64;
  text += "\"}";
  return text;
}

}  // namespace

// No value means that the root is not served over the bridge: the text is not a JSON object, has
// no nativeRoot, or names another plugin.
std::optional<std::string> BridgeFs::bridge_root(const std::string& create_document) {
  auto doc = Json::parse(create_document, nullptr, false);
  if (!doc.is_object() || !doc.contains("nativeRoot")) return std::nullopt;
  const auto& plugin = doc["nativeRoot"].value("plugin", Json::object());
  if (plugin.value("id", "") != "js_bridge") return std::nullopt;
  return plugin.value("config", Json::object()).value("mountId", "");
}

void BridgeFs::start(const RequestFrame& frame, const GuestFilesystemCallRequest& request, const std::string& vm_id) {
  // The VM must already be in vms_, as at does not add a missing one.
  advance(frame, vms_.at(vm_id), first_step(request));
}

void BridgeFs::advance(RequestFrame frame, std::string mount, Step step) {
  if (step.reply) {
    send_(ResponseFrame{frame.schema, frame.request_id, frame.ownership, std::move(*step.reply)});
    return;
  }
  // Ids count down and the call id shows the positive number: id -5 gives bridge-fs-5, and the
  // next call gets -6.
  const auto id = next_id_--;
  const std::string call_id = "bridge-fs-" + std::to_string(-id);
  send_(SidecarRequestFrame{frame.schema, id, frame.ownership,
                            JsBridgeCallRequest{call_id, mount, step.op, args_text(std::move(step.args))}});
  // Stored after the send, so an answer must not be delivered from within send_. The mount is
  // moved only now because the request above copies it.
  pending_.emplace(id, Pending{std::move(frame), std::move(mount), std::move(step.then)});
}

bool BridgeFs::take_answer(const SidecarResponseFrame& frame) {
  auto it = pending_.find(frame.request_id);
  // False leaves the frame to another taker.
  if (it == pending_.end()) return false;
  Pending p = std::move(it->second);
  // Removed before the continuation runs, so a second answer with the same id finds nothing, and
  // advance can add the next call under its own id.
  pending_.erase(it);
  // An answer with neither error nor result keeps this null value and counts as success.
  Outcome outcome{Json(), std::nullopt};
  if (const auto* r = std::get_if<JsBridgeResultResponse>(&frame.payload)) {
    if (r->error) outcome.second = *r->error;
    else if (r->result) outcome.first = parse_result(*r->result);
  } else {
    outcome.second = "EIO the host answered a bridge call with another kind";
  }
  // The frame and mount travel on to the next Step, so the last one still answers the guest's
  // original request id.
  advance(std::move(p.frame), std::move(p.mount), p.then(std::move(outcome)));
  return true;
}

}  // namespace korvane::devsidecar
