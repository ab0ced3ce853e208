/*
 * Serves actors over HTTP: a request becomes an event pushed to the instance of its actor, and the
 * coroutine that took it sleeps until the matching reply arrives. Replies, broadcasts and exit
 * reports come in on the plug-in's threads and pass through a shared Hub, which finds the waiter
 * by request id, or the feeds by actor id, and wakes them. Each connection runs on its own strand,
 * while Hub::mu guards what is shared between threads; no lock is held across a co_await. Where
 * both are needed, launch_mu is taken before Hub::mu. Stopping closes the hub first, then the
 * connections and threads, and the instances last.
 */
#include "http_front.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_json.hpp"
#include "util/text.hpp"

namespace korvane::devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using std::chrono::milliseconds;

namespace {

// With this token an operation returns its error code as the first element of a tuple instead of
// throwing, so the callers below write "auto [ec, n] = co_await ..." and must look at ec
// themselves.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 8 * 1024;
constexpr auto keep_alive_every = std::chrono::seconds(15);
constexpr auto end_wait = std::chrono::seconds(30);     // for an instance to report its end
constexpr auto linger = std::chrono::seconds(1);        // reading what follows a refusal
constexpr std::size_t linger_bytes = std::size_t{1} << 20;
constexpr std::size_t feed_backlog = std::size_t{1} << 20;  // unsent events of a feed that does not read
constexpr auto reclaim_every = std::chrono::seconds(1);

// Replies keep the actor's map order.
Response json_response(http::status status, const nlohmann::ordered_json& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  // The arguments mean no indentation, no escaping of non-ASCII text, and a replacement character
  // for bytes that are not UTF-8. The default error handler would throw on such bytes instead.
  res.body() = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return res;
}

Response json_response(http::status status, const Json& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return res;
}

Response error_response(http::status status, std::string_view text) {
  return json_response(status, Json{{"error", text}});
}

// An error of the front's own making, or passed on from the actor for a
// client to read: on one line.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// The dev agent's types (dev/agent/agent.js), for the index.
constexpr std::string_view agent_types[] = {"echo",  "thinking", "permission", "files",   "error", "hang",
                                            "crash", "modes",    "malformed",  "garbage", "terminal"};

// Feeds the index and action_names() only. The action route does not look a name up here, so a
// name missing from the list still reaches the actor.
constexpr std::string_view all_actions[] = {
    "stat", "exists", "readFile", "readFiles", "writeFile", "writeFiles", "deleteFile", "mkdir", "move", "readdir",
    "readdirEntries", "readdirRecursive", "listMounts", "vmFetch", "listSoftware", "createSignedPreviewUrl",
    "expireSignedPreviewUrl", "scheduleCron", "listCronJobs", "cancelCronJob", "exec", "spawn", "getProcess",
    "waitProcess", "killProcess", "stopProcess", "writeProcessStdin", "closeProcessStdin", "listProcesses",
    "allProcesses", "processTree", "openShell", "writeShell", "resizeShell", "closeShell", "waitShell",
    "createSession", "sendPrompt", "respondPermission", "closeSession", "getSessionEvents",
    "listPersistedSessions"};

// A request's framing the front reads: none, or exactly one "chunked". Any
// other coding would be passed on undecoded, or read as the wrong length.
std::optional<std::string> unsupported_coding(const http::request_header<>& header) {
  // Joins the values of repeated fields for the message. Fields "gzip" and "chunked" give "gzip,
  // chunked" with a count of 2 and are refused; so is one field holding that same list, since the
  // comparison is with the whole value.
  std::string codings;
  std::size_t fields = 0;
  for (const auto& field : header)
    if (field.name() == http::field::transfer_encoding) {
      if (fields++ != 0) codings += ", ";
      codings += std::string_view(field.value().data(), field.value().size());
    }
  if (fields == 0 || (fields == 1 && beast::iequals(codings, "chunked"))) return std::nullopt;
  return fmt::format("Transfer-Encoding {} is not supported: only chunked", one_line(codings));
}

// The pieces are views into `path`, whose text must outlive them. A slash at the end adds no
// piece, but a doubled one gives an empty piece: "actors/a/" yields two, "actors//a" yields
// "actors", "" and "a". An empty path yields none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Characters that would end a header line or an event-stream field.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos; }

// Headers the front itself decides for the reply it writes.
bool is_framing_header(std::string name) {
  // Header names are case-insensitive, so the copy is lowered before comparing. The unsigned char
  // parameter matters: std::tolower is undefined for negative values, which a plain char can hold.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "upgrade";
}

// The status and text for a request that could not be read; none when
// there is nobody left to answer: the client closed, or took too long (the
// stream closes on its time-out).
std::optional<std::pair<http::status, std::string>> read_refusal(const beast::error_code& ec, std::size_t max_body) {
  // The two size limits have to be tested before the category check further down, because they
  // belong to the same category and would otherwise come out as a plain 400.
  if (ec == http::error::header_limit)
    return std::pair{http::status::request_header_fields_too_large,
                     fmt::format("the request header is larger than {} bytes", header_limit)};
  if (ec == http::error::body_limit)
    return std::pair{http::status::payload_too_large, fmt::format("the body is larger than {} bytes", max_body)};
  // Errors of the HTTP parser share one category, so this picks out malformed input. The two
  // exceptions belong to it as well but mean that the client closed, between requests or in the
  // middle of one. Socket errors and time-outs have other categories and fall through to "no
  // answer".
  if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return std::pair{http::status::bad_request, "bad request: " + ec.message()};
  return std::nullopt;
}

// Request texts reach the actor as text: bytes that are not UTF-8 are refused here.
std::optional<std::string> not_utf8(const http::request_header<>& header) {
  if (!util::is_valid_utf8(std::string_view(header.target().data(), header.target().size())))
    return "the request target is not UTF-8";
  for (const auto& field : header)
    if (!util::is_valid_utf8(std::string_view(field.value().data(), field.value().size())))
      return fmt::format("the {} header is not UTF-8", std::string_view(field.name_string()));
  return std::nullopt;
}

// One event of the feed: the payload as the actor sent it (an engine's
// clients get the one-element array too).
std::string feed_event(const Broadcast& b) {
  // A line break would end a field early. The name is flattened for that reason, and the compact
  // JSON dump escapes breaks inside strings, so the payload stays on its single data line. The
  // blank line at the end closes the event.
  return fmt::format("event: {}\ndata: {}\n\n", one_line(b.name),
                     payload_view(b.payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Wakes a coroutine from any thread: its wait is a timer on its own strand,
// and a posted cancel ends the wait (or the one it starts next).
struct Wakeup : std::enable_shared_from_this<Wakeup> {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex) {}
  // No wake-up is lost, because the sleeper looks at its state and starts its wait without leaving
  // the strand. A cancel posted meanwhile runs after the wait has begun, and one that ran earlier
  // had its state change made before the look. The captured pointer keeps the timer alive if the
  // sleeper has gone by then.
  void wake() { asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); }); }
  asio::steady_timer timer;
};

// A request waiting for its reply (or for its instance's end); fields under Hub::mu.
struct Waiter : Wakeup {
  using Wakeup::Wakeup;
  // Filled by Hub::reply and moved out by wait(), under the lock both times.
  std::optional<Reply> reply;
  bool ended = false;
  // Set by wait() when the limit passed without a reply. It lets unanswered() tell a slow actor
  // from one that ended.
  bool timed_out = false;
};

// A client of the broadcast feed of one id; fields under Hub::mu.
struct Feed : Wakeup {
  using Wakeup::Wakeup;
  // Events in wire form that are not yet written. stream_events swaps the whole string out, so one
  // write can carry several events.
  std::string backlog;
  bool closed = false;
};

// One instance of an id as the front serves it; fields under Hub::mu.
struct Running {
  std::string id;
  // Set once the launch has returned. The delivery callbacks can run before that, so they work
  // with the other fields and leave this one alone.
  std::shared_ptr<HostInstance> instance;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;  // by request id
  std::vector<std::shared_ptr<Waiter>> exit_waiters;
  // Goes from false to true once, in end_locked. From then on expect_reply registers no waiter
  // here and ensure_actor starts a new instance for the id.
  bool ended = false;
};

// What the instances' threads and the connections share. The instances'
// delivery holds it, so it may outlive the front: closed, it takes nothing.
struct Hub {
  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> actors;
  std::multimap<std::string, std::shared_ptr<Feed>, std::less<>> feeds;

  // The reference is weak because the instance keeps this callback in its options while Running
  // owns the instance; a strong one would form a cycle that is never freed. Erasing the waiter
  // means that a second reply with the same id finds nobody and is dropped.
  void reply(const std::weak_ptr<Running>& which, Reply r) {
    std::lock_guard lock(mu);
    const auto running = which.lock();
    if (closed || !running) return;
    const auto it = running->waiting.find(r.id);
    if (it == running->waiting.end()) return;  // its request has given up
    it->second->reply = std::move(r);
    it->second->wake();
    running->waiting.erase(it);
  }

  // Goes by actor id and not by Running, so a feed carries on when one instance ends and another
  // of the same id starts. The event text is built before the lock is taken, which keeps the JSON
  // work out of it.
  void broadcast(std::string_view id, const Broadcast& b) {
    const std::string event = feed_event(b);
    std::lock_guard lock(mu);
    if (closed) return;
    for (auto [it, end] = feeds.equal_range(id); it != end; ++it) {
      Feed& feed = *it->second;
      if (feed.closed) continue;
      // The limit counts the new event too. With 1,048,000 bytes waiting, an event of 1,000 bytes
      // would make 1,049,000, above 1,048,576, and the feed closes. An event larger than the limit
      // closes even an empty feed.
      if (feed.backlog.size() + event.size() > feed_backlog)
        feed.closed = true;  // a client that does not read ends its feed
      else
        feed.backlog += event;
      feed.wake();
    }
  }

  void exited(const std::weak_ptr<Running>& which) {
    std::lock_guard lock(mu);
    const auto running = which.lock();
    if (closed || !running) return;
    end_locked(*running);
    // The entry is removed only if it still is this very instance, so a report from an older one
    // cannot drop its successor. An exit that comes before ensure_actor has stored the entry
    // removes nothing and leaves just `ended` behind.
    if (auto it = actors.find(running->id); it != actors.end() && it->second == running) actors.erase(it);
  }

  // The caller holds mu. Setting `ended` under the same lock that expect_reply takes means a
  // waiter is either in the lists here and gets woken, or is turned away there. A second call
  // finds the lists empty and does no more.
  static void end_locked(Running& r) {
    r.ended = true;
    for (auto& [id, w] : r.waiting) {
      w->ended = true;
      w->wake();
    }
    for (auto& w : r.exit_waiters) {
      w->ended = true;
      w->wake();
    }
    r.waiting.clear();
    r.exit_waiters.clear();
  }
};

}  // namespace

std::span<const std::string_view> action_names() { return all_actions; }

bool valid_actor_id(std::string_view id) {
  // Ruling out a leading dot excludes "." and "..", and the character set excludes slashes, so an
  // id is always one plain path segment. "a.b" passes, ".a" does not.
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

struct HttpFront::Impl {
  // Held by reference, so the host has to outlive the front; stop() still uses instances launched
  // from it.
  DevHost& host;
  BreltActorFactory* factory;
  const FrontOptions options;
  const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  // Set once, by stop(). The loops test it without a lock, and the error texts use it to blame the
  // shutdown and not the actor.
  std::atomic<bool> stopping{false};
  // One counter for the whole front, so no two requests share an id even when they go to different
  // actors or to successive instances of one actor.
  std::atomic<std::uint64_t> next_request{1};
  std::mutex launch_mu;  // one instance per id starts at a time

  // Guards the members from here to `refusing`. The condition variable is signalled whenever a
  // connection leaves, which is what stop() waits for.
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::list<std::weak_ptr<beast::tcp_stream>> conns;  // open sessions, to close them on stop
  std::size_t admitted = 0;                            // sessions counted against the cap
  std::map<std::string, std::size_t> per_address;      // of those, by client address
  std::size_t refusing = 0;                            // connections being answered 503

  // Declared last: destroying it destroys the coroutines still suspended,
  // whose clean-up uses the members above.
  asio::io_context io;
  // Bound to `io`, so it stands after it and is destroyed before it. It stays empty until start()
  // has a listening socket, and stop() has to allow for that.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  Impl(DevHost& h, BreltActorFactory* f, FrontOptions o) : host(h), factory(f), options(std::move(o)) {}

  // The completion handler of the spawned coroutines. A null pointer means a normal end. An
  // exception is reported and goes no further, so one broken connection does not disturb the
  // thread that ran it.
  static void log_escape(std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fmt::print(stderr, "korvane-host: a connection failed: {}\n", ex.what());
    } catch (...) {
    }
  }

  // ---- actors ----------------------------------------------------------

  // The running instance of `id`, started when there is none; null once
  // the front is stopping.
  std::shared_ptr<Running> ensure_actor(std::string_view id) {
    // Held from the look-up until the new entry is stored. Of two first requests for one id, the
    // second waits here and then finds the instance the first one started, so two instances never
    // open the same actor at once.
    std::lock_guard launching(launch_mu);
    {
      std::lock_guard lock(hub->mu);
      if (hub->closed) return nullptr;
      // An entry can be in the map and already ended, when the instance reported its exit before
      // the launch returned. Such an entry is passed over here and replaced below.
      if (auto it = hub->actors.find(id); it != hub->actors.end() && !it->second->ended) return it->second;
    }
    auto running = std::make_shared<Running>();
    running->id = std::string(id);
    const std::weak_ptr<Running> which = running;
    ActorOptions actor_options;
    actor_options.deliver = Delivery{
        .reply = [hub = hub, which](Reply r) { hub->reply(which, std::move(r)); },
        .broadcast = [hub = hub, id = running->id](Broadcast b) { hub->broadcast(id, b); },
        .exit = [hub = hub, which](std::uint32_t) { hub->exited(which); },
        .log = options.actor_log ? [log = options.actor_log, id = running->id](std::uint32_t, std::string_view text) {
          log(fmt::format("{}: {}", id, one_line(text)));
        } : std::function<void(std::uint32_t, std::string_view)>{},
    };
    // The hub's lock is not held during the launch: the new instance may deliver from its own
    // threads at once, and those callbacks take that lock.
    running->instance = host.launch(factory, running->id, std::move(actor_options));
    std::lock_guard lock(hub->mu);  // not closed: stop() takes launch_mu first
    hub->actors[running->id] = running;
    return running;
  }

  std::shared_ptr<Running> running_actor(std::string_view id) {
    std::lock_guard lock(hub->mu);
    auto it = hub->actors.find(id);
    return it == hub->actors.end() ? nullptr : it->second;
  }

  // A waiter for request `request_id`; none when the instance has ended.
  std::shared_ptr<Waiter> expect_reply(Running& running, std::uint64_t request_id, const asio::any_io_executor& ex) {
    // To be called before the event is pushed. The actor may answer from another thread
    // immediately, and a reply that finds no waiter is thrown away.
    auto w = std::make_shared<Waiter>(ex);
    std::lock_guard lock(hub->mu);
    if (running.ended || hub->closed) return nullptr;
    running.waiting[request_id] = w;
    return w;
  }

  // Until `w` has its reply, its instance has ended or `limit` has passed;
  // `forget` (under the hub's lock) drops a waiter that gives up.
  template <class Forget>
  asio::awaitable<std::optional<Reply>> wait(const std::shared_ptr<Waiter>& w, milliseconds limit, Forget forget) {
    // A limit of zero or less means no limit: the timer is set to the end of time and the wait can
    // then end only through wake().
    if (limit.count() > 0)
      w->timer.expires_after(limit);
    else
      w->timer.expires_at(asio::steady_timer::time_point::max());
    for (;;) {
      bool over = false;
      std::optional<Reply> reply;
      {
        std::lock_guard lock(hub->mu);
        // A reply counts even when the instance has ended or the hub has closed in the same
        // moment, because it is taken out before those flags are looked at. An empty result
        // therefore means that there was none.
        reply = std::exchange(w->reply, std::nullopt);
        over = reply || w->ended || hub->closed;
      }
      if (over) co_return reply;
      auto [ec] = co_await w->timer.async_wait(use);
      // A cancelled wait has an error set and goes round the loop to read the state again; no
      // error means the limit has passed. The reply may have arrived just as the timer fired, so
      // it is looked for once more under the lock that also removes the waiter. After that a late
      // reply is dropped by Hub::reply.
      if (!ec) {  // time is up
        std::lock_guard lock(hub->mu);
        forget();
        w->timed_out = !w->reply;
        co_return std::exchange(w->reply, std::nullopt);
      }
    }
  }

  asio::awaitable<std::optional<Reply>> await_reply(Running& running, std::uint64_t request_id,
                                                    const std::shared_ptr<Waiter>& w) {
    // This hands back wait()'s awaitable without being a coroutine itself. The awaitable refers to
    // `running` and `w`, so the caller must keep both alive until it has finished; the routes do
    // so with local shared pointers.
    return wait(w, options.reply_timeout, [&running, request_id] { running.waiting.erase(request_id); });
  }

  // Cancels the instance as an engine does with an actor it puts away and
  // waits (bounded) for its end.
  asio::awaitable<void> end_actor(Running& running) {
    // Cancelled before the waiter is registered. If the exit is reported in between, `ended` is
    // already set when the lock is taken and there is nothing left to wait for.
    running.instance->cancel();
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(hub->mu);
      if (running.ended || hub->closed) co_return;
      running.exit_waiters.push_back(w);
    }
    co_await wait(w, end_wait, [&running, &w] { std::erase(running.exit_waiters, w); });
  }

  Response no_reply(bool ended) {
    // Tested first because stop() marks every instance as ended, which would otherwise be reported
    // as the actor's doing.
    if (stopping) return error_response(http::status::gateway_timeout, "the dev host is stopping");
    return error_response(http::status::gateway_timeout,
                          ended ? "the actor ended before it answered" : "the actor did not answer");
  }

  // Why `w` has no reply.
  Response unanswered(const Waiter& w) {
    bool timed_out = false;
    {
      std::lock_guard lock(hub->mu);
      timed_out = w.timed_out;
    }
    // Seconds are rounded up, so a limit of 1500 ms reads "2 s" and one under a second does not
    // read "0 s".
    if (timed_out && !stopping)
      return error_response(http::status::gateway_timeout,
                            fmt::format("no answer within {} s",
                                        std::chrono::ceil<std::chrono::seconds>(options.reply_timeout).count()));
    return no_reply(true);
  }

  // ---- routes ----------------------------------------------------------

  asio::awaitable<Response> action(std::string_view id, std::string_view name, const Request& req) {
    // The arguments are converted before the actor is looked up, so a malformed body is answered
    // with 400 and starts no instance.
    auto cbor = action_args(std::string_view(req.body()));
    if (!cbor) co_return error_response(http::status::bad_request, cbor.error());
    const auto running = ensure_actor(id);
    if (!running) co_return no_reply(false);
    const auto request_id = next_request++;
    const auto ex = co_await asio::this_coro::executor;
    const auto w = expect_reply(*running, request_id, ex);
    if (!w) co_return no_reply(true);
    running->instance->push_action(request_id, name, *cbor);
    auto reply = co_await await_reply(*running, request_id, w);
    if (!reply) co_return unanswered(*w);
    if (!reply->ok) co_return error_response(http::status::unprocessable_entity, reply->text());
    co_return json_response(http::status::ok, nlohmann::ordered_json{{"ok", payload_view(reply->bytes)}});
  }

  // An engine forgets a destroyed actor: its database goes, unless an
  // instance of the id runs on it (one that has not ended in time, or a new
  // one started meanwhile).
  std::optional<std::string> forget(std::string_view id) {
    // Held until the database is removed, so no request can start an instance on it half-way. The
    // result is the reason for a failure; an empty one means success.
    std::lock_guard launching(launch_mu);
    if (const auto r = running_actor(id); r && !r->ended) return "an instance of the actor still runs on it";
    return host.remove_database(std::string(id));
  }

  asio::awaitable<Response> put_away(std::string_view id, std::uint32_t kind) {
    const bool destroy = kind == BRELT_EVENT_DESTROY;
    const auto ex = co_await asio::this_coro::executor;  // apart: GCC 12 miscompiles co_await inside ?:
    // Looks the instance up without starting one: putting away an actor that is not running must
    // not bring it to life first.
    const auto running = running_actor(id);
    const auto request_id = next_request++;
    const auto w = running ? expect_reply(*running, request_id, ex) : nullptr;
    // Empty when there is no instance or it has already ended. Both count as success with "not
    // running", but a destroy still has its database to remove.
    if (!w) {
      if (destroy)
        if (auto failed = forget(id))
          co_return error_response(http::status::internal_server_error, "the database stays: " + *failed);
      co_return json_response(http::status::ok, Json{{"ok", nullptr}, {"instance", "not running"}});
    }
    running->instance->push_event(kind, request_id);
    auto reply = co_await await_reply(*running, request_id, w);
    // Runs whatever the reply was, so an actor that failed or stayed silent is ended as well. The
    // reply is judged afterwards, and the database goes only after a good one, since forget()
    // refuses while the instance runs.
    co_await end_actor(*running);
    if (!reply) co_return unanswered(*w);
    if (!reply->ok) co_return error_response(http::status::unprocessable_entity, reply->text());
    if (destroy)
      if (auto failed = forget(id))
        co_return error_response(http::status::internal_server_error, "the database stays: " + *failed);
    co_return json_response(http::status::ok,
                            nlohmann::ordered_json{{"ok", payload_view(reply->bytes)}, {"instance", "ended"}});
  }

  // The request as an HTTP event for the actor's path `actor_path`.
  asio::awaitable<Response> forward(std::string_view id, std::string_view actor_path, std::string_view query,
                                    const Request& req) {
    // An event needs a path, so "/actors/a/request" with nothing behind it becomes "/". With "/x"
    // and the query "y=1" the result is "/x?y=1"; an empty query adds no question mark.
    std::string uri = actor_path.empty() ? std::string("/") : std::string(actor_path);
    if (!query.empty()) uri += "?" + std::string(query);
    std::map<std::string, std::string> headers;
    for (const auto& field : req) headers[std::string(field.name_string())] = std::string(field.value());
    const auto running = ensure_actor(id);
    if (!running) co_return no_reply(false);
    const auto request_id = next_request++;
    const auto ex = co_await asio::this_coro::executor;
    const auto w = expect_reply(*running, request_id, ex);
    if (!w) co_return no_reply(true);
    running->instance->push_event(BRELT_EVENT_HTTP, request_id,
                                  http_request_record(std::string(req.method_string()), uri, headers, req.body()));
    auto reply = co_await await_reply(*running, request_id, w);
    if (!reply) co_return unanswered(*w);
    if (!reply->ok) co_return error_response(http::status::bad_gateway, "the actor failed: " + one_line(reply->text()));
    auto record = read_http_reply(reply->bytes);
    if (!record)
      co_return error_response(http::status::bad_gateway, "the actor's reply is not an HTTP reply: " + record.error());
    Response res;
    res.version(11);
    res.result(record->status);
    // The framing headers are left out because serve() sets its own for the body actually written.
    // A name or value with a line break would start a header line of its own in the reply, so that
    // header is dropped.
    for (const auto& [name, value] : record->headers)
      if (!is_framing_header(name) && !name.empty() && !has_line_break(name) && !has_line_break(value))
        res.set(name, value);
    res.body() = std::move(record->body);
    if (res.body().empty() && (record->status == 404 || record->status == 502)) {
      // The actor answers these without a word: say what they mean here.
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = record->status == 404
                       ? "not found: the actor knows no such token (or it has expired), or has no VM to serve it\n"
                       : "bad gateway: nothing answered on the signed port inside the actor's VM\n";
    }
    co_return res;
  }

  // Routes one request; the events route streams instead and is not here.
  asio::awaitable<Response> handle(const Request& req, std::string_view path, std::string_view query) {
    // Relies on serve() having checked that the path starts with a slash; substr(1) on an empty
    // path would throw.
    const auto segs = split_path(path.substr(1));
    if (path == "/" || path == "/actions") {
      nlohmann::ordered_json index;
      index["routes"] = {"GET / (or /actions): this index",
                         "POST /actors/{id}/actions/{name}  (body: JSON array of arguments)",
                         "POST /actors/{id}/sleep",
                         "POST /actors/{id}/destroy  (the actor's database goes too)",
                         "GET /actors/{id}/events  (broadcasts as server-sent events)",
                         "ANY /actors/{id}/request/...  (the actor's HTTP: /... as the engine sends it)",
                         "ANY /actors/{id}/preview/{token}/...  (the same for /preview/{token}/...)"};
      index["actions"] = all_actions;
      index["agentTypes"] = agent_types;
      co_return json_response(http::status::ok, index);
    }
    const auto no_route = [&] {
      return error_response(http::status::not_found,
                            fmt::format("no route {} {}: GET / lists the routes", std::string_view(req.method_string()),
                                        one_line(path)));
    };
    // Three segments are the least that any actor route has, so segs[1] and segs[2] may be read
    // from here on.
    if (segs.size() < 3 || segs[0] != "actors") co_return no_route();
    const auto id = segs[1];
    if (!valid_actor_id(id))
      co_return error_response(http::status::bad_request,
                               "bad actor id: 1 to 64 letters, digits, \"-\", \"_\" or \".\", not starting with \".\"");
    const auto kind = segs[2];
    if (kind == "preview") {  // "/actors/{id}" is all that goes
      // The "preview" segment stays in the path: "/actors/a1/preview/t/x" loses its first 10
      // characters and goes on as "/preview/t/x". The cut is exact because the segments before it
      // have been checked.
      co_return co_await forward(id, path.substr(fmt::format("/actors/{}", id).size()), query, req);
    }
    if (kind == "request") {
      // Here the segment "request" goes too: "/actors/a1/request/x" loses 18 characters and
      // arrives as "/x". This route and the preview route come before the method checks, so they
      // take any method.
      co_return co_await forward(id, path.substr(fmt::format("/actors/{}/request", id).size()), query, req);
    }
    const bool post = req.method() == http::verb::post;
    // A path ending in "actions//" has an empty fourth segment, which must not become a nameless
    // action.
    if (kind == "actions" && segs.size() == 4 && !segs[3].empty()) {
      if (!post) co_return error_response(http::status::method_not_allowed, "use POST");
      co_return co_await action(id, segs[3], req);
    }
    if ((kind == "sleep" || kind == "destroy") && segs.size() == 3) {
      if (!post) co_return error_response(http::status::method_not_allowed, "use POST");
      co_return co_await put_away(id, kind == "sleep" ? BRELT_EVENT_SLEEP : BRELT_EVENT_DESTROY);
    }
    co_return no_route();
  }

  // One server-sent event per broadcast of whichever instance of `id` runs,
  // until the client goes away or the front stops.
  asio::awaitable<void> stream_events(beast::tcp_stream& stream, std::string id) {
    static constexpr std::string_view head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    const auto ex = co_await asio::this_coro::executor;
    // Woken by broadcasts and by the stop, and shared with the hub, which appends to the backlog
    // while this coroutine writes without the lock.
    const auto feed = std::make_shared<Feed>(ex);
    {
      std::lock_guard lock(hub->mu);  // before the head: a client that has it misses no event
      if (hub->closed) co_return;
      hub->feeds.emplace(id, feed);
    }
    stream.expires_after(options.body_timeout);
    auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head), use);
    for (bool failed = head_ec.failed(); !failed;) {
      std::string out;
      bool closed = false;
      {
        std::lock_guard lock(hub->mu);
        out.swap(feed->backlog);
        closed = feed->closed || hub->closed;
      }
      // A closed feed ends at once, and the text just taken out is dropped with it.
      if (closed) break;
      if (out.empty()) {
        // Sleeps until an event comes or 15 seconds pass. An error means it was woken, so the loop
        // takes the backlog; an event that came during a write is found the same way, without any
        // wake-up.
        feed->timer.expires_after(keep_alive_every);
        if (auto [ec] = co_await feed->timer.async_wait(use); ec) continue;  // woken
        out = ": keep-alive\n\n";  // finds a client that has gone
      }
      stream.expires_after(options.body_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use);
      failed = ec.failed();
    }
    // Several clients may follow one id, so the entry is found by its pointer. After stop() has
    // cleared the map the loop simply finds nothing. The break is needed because the erased
    // iterator must not be advanced.
    std::lock_guard lock(hub->mu);
    for (auto [it, end] = hub->feeds.equal_range(id); it != end; ++it)
      if (it->second == feed) {
        hub->feeds.erase(it);
        break;
      }
  }

  // ---- connections -----------------------------------------------------

  void log_request(const http::request_header<>& req, unsigned status, std::chrono::steady_clock::time_point started) {
    if (!options.log) return;
    const std::string_view target(req.target().data(), req.target().size());
    // The query is left out of the log. For the actor routes only the action's name or the route's
    // kind is written: "/actors/a1/preview/t/x" logs as "a1 preview", without the token.
    const auto path = target.substr(0, target.find('?'));
    const auto segs = split_path(path.empty() ? path : path.substr(1));
    std::string actor = "-", route = one_line(path);
    if (segs.size() >= 3 && segs[0] == "actors") {
      actor = one_line(segs[1]);
      route = segs[2] == "actions" && segs.size() == 4 ? one_line(segs[3]) : one_line(segs[2]);
    }
    const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count();
    options.log(fmt::format("{} {} {} {} {} ms", std::string_view(req.method_string()), actor, route, status, ms));
  }

  // Answers `status` and closes, reading (bounded) what the client still
  // sends so that the answer is not lost to a reset.
  static asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, std::string_view text) {
    Response res = error_response(status, text);
    res.keep_alive(false);
    res.prepare_payload();
    // Set once for the write and the reads that follow, so the whole refusal takes about a second
    // at most, however slowly the client sends.
    stream.expires_after(linger);
    if (auto [ec, n] = co_await http::async_write(stream, res, use); ec) co_return;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    for (std::size_t drained = 0; drained < linger_bytes;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use);
      if (rec) break;
      drained += n;
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream& stream) {
    // Lives as long as the connection, because a read may take in the start of the next request.
    // The parser, in contrast, is made anew for every request.
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit);
      parser.body_limit(options.max_body);
      stream.expires_after(options.header_timeout);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use); ec) {
        if (auto refusal = read_refusal(ec, options.max_body))
          co_await refuse(stream, refusal->first, refusal->second);
        co_return;
      }
      const auto started = std::chrono::steady_clock::now();
      // This check and the next need the header alone and run before the body is read, so a
      // refused request is never invited to send its body.
      if (auto bad = not_utf8(parser.get())) {
        log_request(parser.get(), 400, started);
        co_return co_await refuse(stream, http::status::bad_request, *bad);
      }
      if (auto bad = unsupported_coding(parser.get())) {
        log_request(parser.get(), 501, started);
        co_return co_await refuse(stream, http::status::not_implemented, *bad);
      }
      // Trailers would join these fields: what is passed on is the header alone.
      std::optional<http::request_header<>> header;
      if (!parser.is_done()) {
        if (parser.chunked()) header.emplace(parser.get().base());
        stream.expires_after(options.body_timeout);
        // Such a client holds its body back until it sees this interim answer; without it both
        // sides would wait for each other.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, 11};
          if (auto [ec, n] = co_await http::async_write(stream, go_on, use); ec) co_return;
        }
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use); ec) {
          if (auto refusal = read_refusal(ec, options.max_body))
            co_await refuse(stream, refusal->first, refusal->second);
          co_return;
        }
      }
      // The stream has no deadline while the actor works. The reply time-out bounds that part, and
      // the write below sets a deadline again.
      stream.expires_never();
      Request req = parser.release();
      // Puts the header saved before the body back over the parsed one, which removes fields that
      // arrived as trailers.
      if (header) static_cast<http::request_header<>&>(req) = std::move(*header);
      // A view into `req`, and so are the path, query and segments cut from it; the request must
      // stay unchanged until the answer is written.
      const std::string_view target(req.target().data(), req.target().size());
      const auto q = target.find('?');
      const auto path = target.substr(0, q);
      const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
      const auto segs = split_path(path.empty() ? path : path.substr(1));
      // Taken here because handle() returns a finished response, while a feed is written piece by
      // piece and ends with its connection. With a bad id or another method the request goes to
      // handle(), which answers with the error.
      if (req.method() == http::verb::get && segs.size() == 3 && segs[0] == "actors" && segs[2] == "events" &&
          valid_actor_id(segs[1])) {
        co_await stream_events(stream, std::string(segs[1]));
        log_request(req, 200, started);
        co_return;
      }
      Response res;
      // Turns away forms such as "*" or a full URL, which the routing could not cut into segments.
      if (path.empty() || path.front() != '/') {
        res = error_response(http::status::bad_request, "the target must be an absolute path");
      } else {
        // An exception from a route becomes a 500 for this request, and the connection can go on
        // with the next one.
        try {
          res = co_await handle(req, path, query);
        } catch (const std::exception& e) {
          res = error_response(http::status::internal_server_error, e.what());
        }
      }
      // Decided before prepare_payload and the write, so that the client is told whether the
      // connection stays open. The loop below follows the same flag.
      res.keep_alive(req.keep_alive() && !stopping);
      res.prepare_payload();
      log_request(req, res.result_int(), started);
      stream.expires_after(options.body_timeout);
      if (auto [ec, n] = co_await http::async_write(stream, res, use); ec || !res.keep_alive()) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> session(tcp::socket socket, std::string address) {
    const auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::list<std::weak_ptr<beast::tcp_stream>>::iterator listed;
    {
      std::lock_guard lock(conns_mu);
      listed = conns.insert(conns.end(), stream);
    }
    // Undoes the counting of accept_loop. As a destructor it runs however the coroutine ends: by
    // return, by exception, or when a suspended frame is destroyed.
    struct Leave {
      Impl& self;
      std::list<std::weak_ptr<beast::tcp_stream>>::iterator listed;
      std::string address;
      ~Leave() {
        std::lock_guard lock(self.conns_mu);
        self.conns.erase(listed);
        --self.admitted;
        // An address with no connection left loses its entry, so the map holds current clients
        // only.
        if (auto it = self.per_address.find(address); it != self.per_address.end() && --it->second == 0)
          self.per_address.erase(it);
        self.conns_cv.notify_all();
      }
    } leave{*this, listed, std::move(address)};
    co_await serve(*stream);
  }

  asio::awaitable<void> refuse_busy(tcp::socket socket, std::string why) {
    struct Leave {
      Impl& self;
      ~Leave() {
        std::lock_guard lock(self.conns_mu);
        --self.refusing;
        self.conns_cv.notify_all();
      }
    } leave{*this};
    beast::tcp_stream stream(std::move(socket));
    co_await refuse(stream, http::status::service_unavailable, why);
  }

  asio::awaitable<void> accept_loop() {
    while (!stopping) {
      // Every socket gets a strand of its own. With several threads on `io`, the steps of one
      // connection, its timers and the cancels posted to it still run one at a time.
      auto [ec, socket] = co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(io)), use);
      if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {  // out of descriptors, most likely: let some close
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(use);
        continue;
      }
      beast::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (peer_ec) continue;  // gone already
      std::string address = peer.address().to_string();
      bool admit = false, answer = false;
      std::string why = "too many connections";
      {
        std::lock_guard lock(conns_mu);
        auto& mine = per_address[address];
        // With limits of, say, 100 in all and 10 per address, the eleventh connection from one
        // address is refused even if only 10 are open. Its text names the address, as it does when
        // both limits are reached.
        admit = admitted < options.max_connections && mine < options.max_connections_per_address;
        if (!admit && mine >= options.max_connections_per_address)
          why = fmt::format("too many connections from {}", address);
        // Refusals hold a socket too, so they are limited as well; beyond that the socket is
        // closed without an answer.
        answer = !admit && refusing < options.max_connections;
        // Counted here and not in the session, because the coroutine starts later and the next
        // accept must already see this one.
        admitted += admit;
        mine += admit;
        // The look-up above creates an entry of zero for a new address; if it was not admitted,
        // the entry goes again.
        if (mine == 0) per_address.erase(address);
        refusing += answer;
      }
      // Fetched before the socket is moved into the coroutine, which then runs on the socket's own
      // strand.
      const auto ex = socket.get_executor();
      if (admit)
        asio::co_spawn(ex, session(std::move(socket), std::move(address)), &log_escape);
      else if (answer)
        asio::co_spawn(ex, refuse_busy(std::move(socket), std::move(why)), &log_escape);
      // else: closed right here
    }
  }

  // Served instances that have ended are freed even when no request comes.
  asio::awaitable<void> reclaim_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stopping) {
      timer.expires_after(reclaim_every);
      co_await timer.async_wait(use);
      host.reclaim_finished();
    }
  }

  void run_io() {
    for (;;) {
      try {
        // An exception from a handler leaves run(), which may simply be called again, so the
        // thread is not lost. A normal return means that `io` was stopped or has no work left.
        io.run();
        return;
      } catch (const std::exception& e) {
        fmt::print(stderr, "korvane-host: {}\n", e.what());
      }
    }
  }

  void stop() {
    // Only the first call does the work; the destructor calls again after an explicit stop. It
    // must not run on one of the front's threads, since it joins them.
    if (stopping.exchange(true)) return;
    // Posted because accept_loop uses the acceptor on its strand and it must not be closed from
    // another thread at the same time. There is no acceptor if start() failed before it was
    // listening.
    if (acceptor)
      asio::post(acceptor->get_executor(), [this] {
        beast::error_code ec;
        acceptor->close(ec);
      });
    std::map<std::string, std::shared_ptr<Running>, std::less<>> running;
    {
      // Waits for a launch in progress, whose instance is then in the map and is ended with the
      // others. Later launches see `closed` and give up.
      std::lock_guard launching(launch_mu);
      std::lock_guard lock(hub->mu);
      hub->closed = true;  // whoever waits answers now
      for (auto& [id, r] : hub->actors) Hub::end_locked(*r);
      for (auto& [id, feed] : hub->feeds) feed->wake();
      // Takes the instances out so that they can be cancelled and waited for at the end without
      // the hub's lock.
      running.swap(hub->actors);
      hub->feeds.clear();
    }
    {
      std::unique_lock lock(conns_mu);
      // The list holds weak pointers, so a session that is just ending is skipped. The posted
      // handler has a strong one and keeps its stream until it has run on the stream's strand.
      for (auto& weak : conns)
        if (auto stream = weak.lock())
          asio::post(stream->get_executor(), [stream] {
            beast::error_code ec;
            stream->socket().shutdown(tcp::socket::shutdown_both, ec);
            stream->cancel();
          });
      // The threads still run here, so the sessions can unwind; the wait releases conns_mu, which
      // their Leave destructors need. After five seconds the stop goes on regardless.
      conns_cv.wait_for(lock, std::chrono::seconds(5), [&] { return admitted == 0 && refusing == 0; });
    }
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // All are cancelled before the first wait, so they wind down side by side and not one after
    // another.
    for (auto& [id, r] : running) r->instance->cancel();
    for (auto& [id, r] : running) (void)r->instance->wait_exit(end_wait);
  }
};

HttpFront::HttpFront(DevHost& host, BreltActorFactory* factory, FrontOptions options)
    : impl_(std::make_unique<Impl>(host, factory, std::move(options))) {}

// The threads must be joined before Impl goes: they use it, and destroying a joinable std::thread
// terminates the program.
HttpFront::~HttpFront() { stop(); }

std::expected<std::uint16_t, std::string> HttpFront::start() {
  Impl& impl = *impl_;
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl.options.address, ec);
  if (ec) return std::unexpected("bad address " + impl.options.address);
  tcp::acceptor acceptor(asio::make_strand(impl.io));
  const tcp::endpoint endpoint(address, impl.options.port);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error and one check
  // below covers them all.
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(fmt::format("listen on {}:{}: {}", impl.options.address, impl.options.port, ec.message()));
  // Asked of the socket and not taken from the options: with port 0 the system picks one, and the
  // caller learns it this way.
  const auto port = acceptor.local_endpoint().port();
  impl.acceptor.emplace(std::move(acceptor));
  // Both coroutines are spawned before any thread exists. They begin when the first thread runs
  // `io`, and they give it work, without which run() would return at once.
  asio::co_spawn(impl.acceptor->get_executor(), impl.accept_loop(), &Impl::log_escape);
  asio::co_spawn(impl.io, impl.reclaim_loop(), &Impl::log_escape);
  try {
    // At least one thread, even if the options say 0. If the system refuses one later on, the
    // front runs with those it has; only with none at all does the start fail.
    for (unsigned i = 0; i < std::max(impl.options.threads, 1u); ++i) impl.threads.emplace_back([&impl] { impl.run_io(); });
  } catch (const std::system_error& e) {
    if (impl.threads.empty()) {
      impl.stop();
      return std::unexpected(std::string("cannot start the front's threads: ") + e.what());
    }
  }
  return port;
}

// The plain pointer does not keep the instance alive, so it is good only while something else
// holds the instance. Null when no instance of the id is registered.
HostInstance* HttpFront::actor(std::string_view id) const {
  const auto running = impl_->running_actor(id);
  return running ? running->instance.get() : nullptr;
}

void HttpFront::stop() {
  if (impl_) impl_->stop();
}

}  // namespace korvane::devhost
