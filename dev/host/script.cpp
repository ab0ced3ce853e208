/*
 * Drives one actor from a line-based JSON script and prints what comes back as JSON lines.
 * run_script() checks and parses each line, and Runner::step() turns it into an event or control
 * call on the actor, then waits for the reply where one is due. Broadcasts and logs are picked up
 * by flush(), which remembers how far it has printed. The first failing step stops the reading,
 * but the actor is still cancelled, the plug-in shut down and a summary printed.
 */
#include "script.hpp"

#include "json/json_depth.hpp"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine_json.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {

namespace {

using Json = nlohmann::json;
using Shown = nlohmann::ordered_json;  // what is printed keeps the actor's map order

// Two digits make one byte, in either letter case: "2f" goes 0, 2, then 2 * 16 + 15 = 47. Empty
// text gives empty bytes.
std::expected<Bytes, std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected("odd number of hex digits");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : hex.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::unexpected("not a hex digit");
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The body is text, or bytes as ["$Uint8Array", base64]; headers an object
// of texts (other values are sent as their JSON).
std::expected<Bytes, std::string> http_record(const Json& req) {
  if (!req.is_object()) return std::unexpected("\"http\" must be an object");
  std::map<std::string, std::string> headers;
  if (const auto it = req.find("headers"); it != req.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("the HTTP headers must be an object");
    for (const auto& [name, value] : it->items())
      headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::string body;
  if (const auto it = req.find("body"); it != req.end()) {
    if (it->is_string()) {
      body = it->get<std::string>();
    } else if (it->is_array() && it->size() == 2 && (*it)[0] == "$Uint8Array" && (*it)[1].is_string()) {
      auto bytes = util::base64_decode((*it)[1].get<std::string>());
      // The decoder's refusal is passed on as a script error, so a mistyped body never reaches the
      // actor.
      if (!bytes) return std::unexpected("the HTTP body's base64 is not canonical padded Base64");
      body.assign(bytes->begin(), bytes->end());
    } else {
      return std::unexpected("the HTTP body must be text or [\"$Uint8Array\", base64]");
    }
  }
  return http_request_record(req.value("method", "GET"), req.value("uri", "/"), headers, body);
}

// Carries what must last between script lines: the last request id and the positions up to which
// broadcasts and logs are printed.
class Runner {
 public:
  Runner(HostInstance& actor, std::ostream& out) : actor_(actor), out_(out) {}

  bool step(const Json& line) {
    // Every step uses up an id, control steps too: after a line with "id": 10, a "cancel" takes 11
    // and the next action defaults to 12.
    const std::uint64_t id = line.value("id", last_id_ + 1);
    last_id_ = id;
    auto timeout = Millis(line.value("timeout_ms", 30000));
    if (line.contains("action")) {
      auto args = action_args(line.value("args", Json::array()));
      if (!args) return fail(args.error());
      actor_.push_action(id, line["action"].get<std::string>(), *args);
    } else if (line.contains("http")) {
      auto record = http_record(line["http"]);
      if (!record) return fail(record.error());
      actor_.push_event(BRELT_EVENT_HTTP, id, *record);
    } else if (line.contains("sleep")) {
      actor_.push_event(BRELT_EVENT_SLEEP, id);
    } else if (line.contains("destroy")) {
      actor_.push_event(BRELT_EVENT_DESTROY, id);
    } else if (line.contains("event")) {
      auto payload = from_hex(line.value("payload_hex", ""));
      if (!payload) return fail(payload.error());
      actor_.push_event(line["event"].get<std::uint32_t>(), id, *payload);
      timeout = Millis(line.value("timeout_ms", 1000));
    } else if (line.contains("end")) {
      actor_.push_failure();
      // Control steps have no reply to wait for. What they cause is printed by a later flush().
      return true;
    } else if (line.contains("cancel")) {
      actor_.cancel();
      return true;
    } else if (line.contains("grace_deadline")) {
      actor_.grace_deadline();
      return true;
    } else {
      return fail("unknown script step: " + line.dump());
    }
    auto reply = actor_.wait_reply(id, timeout);
    // Flushed before the reply is printed, so broadcasts and logs recorded up to now appear ahead
    // of it.
    flush();
    if (!reply) {
      print({{"no_reply", id}});
      // Silence fails the script for an action, HTTP request, sleep or destroy. A raw event may go
      // unanswered, so the script carries on.
      return !line.contains("action") && !line.contains("http") && !line.contains("sleep") &&
             !line.contains("destroy");
    }
    Shown shown = {{"id", id}};
    if (reply->ok)
      shown["ok"] = payload_view(reply->bytes);
    else
      shown["error"] = reply->text();
    print({{"reply", shown}});
    return true;
  }

  // Prints broadcasts and log lines not printed yet.
  void flush() {
    // The positions are indexes into the record lists, so this relies on those lists only growing.
    const auto rec = actor_.records();
    for (; broadcasts_ < rec.broadcasts.size(); ++broadcasts_) {
      const auto& b = rec.broadcasts[broadcasts_];
      print({{"broadcast", {{"name", b.name}, {"payload", payload_view(b.payload)}}}});
    }
    for (; logs_ < rec.logs.size(); ++logs_)
      print({{"log", {{"level", rec.logs[logs_].level}, {"text", rec.logs[logs_].text}}}});
  }

  bool fail(const std::string& why) {
    print({{"error", why}});
    return false;
  }

  // Invalid UTF-8 is replaced on output; the library's default would throw in the middle of a
  // report.
  void print(const Shown& j) { out_ << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'; }

 private:
  HostInstance& actor_;
  std::ostream& out_;
  std::uint64_t last_id_ = 0;
  std::size_t broadcasts_ = 0;
  std::size_t logs_ = 0;
};

}  // namespace

std::string cbor_to_display(std::span<const std::uint8_t> bytes) {
  return payload_view(bytes).dump(-1, ' ', false, Shown::error_handler_t::replace);
}

int run_script(DevHost& host, BreltActorFactory* factory, std::istream& script, std::ostream& out) {
  auto& actor = host.run(factory, "actor-1");
  Runner runner(actor, out);
  bool ok = true;
  std::string text;
  // `number` also counts skipped lines, so the line numbers in errors match the script as written.
  for (std::size_t number = 1; ok && std::getline(script, text); ++number) {
    if (text.find_first_not_of(" \t\r") == std::string::npos || text[text.find_first_not_of(" \t\r")] == '#')
      continue;
    // The line's own object, and below it the limit every outside JSON has:
    // checked first, as converting and printing recurse.
    if (json::nests_deeper(text, max_json_depth + 1)) {
      ok = runner.fail(fmt::format("line {}: nests deeper than {} levels below the line", number, max_json_depth));
      break;
    }
    // With exceptions off, a syntax error gives a discarded value, which is tested next.
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      ok = runner.fail(fmt::format("line {}: not a JSON object", number));
      break;
    }
    try {
      ok = runner.step(line);
    } catch (const Json::exception& e) {  // a field of the wrong type
      ok = runner.fail(fmt::format("line {}: {}", number, e.what()));
    }
  }
  // Reached after a failed step as well, so the actor is ended on either path. The late output is
  // flushed before the exit line is printed.
  actor.cancel();
  const auto status = actor.wait_exit(30s);
  runner.flush();
  runner.print({{"exit", status ? Shown(*status) : Shown("none")}});
  host.shutdown_plugin();
  // The worker may outlive the exit report; shutdown has ended it now.
  const auto problems = host.check();
  const auto rec = actor.records();
  runner.print({{"summary", {{"retains", rec.retains}, {"releases", rec.releases}, {"problems", problems}}}});
  // An exit status only has to arrive; its value is printed but does not affect the result.
  return ok && status && problems.empty() ? 0 : 1;
}

}  // namespace korvane::devhost
