/*
 * Plays the host for one running actor: fills the callback table, feeds events, runs SQL through
 * the completer and records what the plug-in does. Pushed events queue until next_event asks for
 * one; whichever comes second makes deliver_locked() answer. SQL jobs are counted so that the
 * destructor can wait for them. One mutex guards the record, the queue and the counts, and is
 * released before completions and deliver callbacks run. For a served instance, replies,
 * broadcasts and the exit status go to options.deliver; replies and broadcasts then stay out of
 * the record.
 */
#include "host_instance.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "completer.hpp"
#include "plugin_library.hpp"

namespace korvane::devhost {

namespace {

// Shared by all instances in the process and only ever raised, so a host compares it with the
// value it saw at its start.
std::atomic<std::uint64_t> trapped_calls{0};

// Slots the plug-in must never call: each one only counts that it was.
template <std::size_t>
void trap_slot() {
  trapped_calls.fetch_add(1);
}

template <std::size_t... N>
constexpr std::array<void (*)(), sizeof...(N)> make_traps(std::index_sequence<N...>) {
  return {&trap_slot<N>...};
}
// Sized from the table's own `unused` array, so the constructor's loop fills every such slot even
// if that array changes length.
constexpr auto traps = make_traps(std::make_index_sequence<std::size(HostApi{}.unused)>{});

void put_u32(Bytes& out, std::uint32_t v) {
  // Low byte first whatever the machine's own order: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An event's header, with room for `payload` bytes after it.
Bytes event_head(std::uint32_t kind, std::uint64_t request_id, std::size_t payload) {
  Bytes ev;
  // Room is reserved, not filled: on return the event holds 12 bytes, the kind and then the
  // request id, and the caller appends the payload.
  ev.reserve(BRELT_EVENT_HEADER_LEN + payload);
  put_u32(ev, kind);
  put_u64(ev, request_id);
  return ev;
}

}  // namespace

std::uint64_t trapped_slot_calls() { return trapped_calls.load(); }

HostInstance::HostInstance(const PluginExports& exports, Completer& completer, std::string actor_id,
                           std::unique_ptr<ActorDb> db, ActorOptions options)
    : exports_(exports),
      completer_(completer),
      actor_id_(std::move(actor_id)),
      db_(std::move(db)),
      options_(std::move(options)) {
  table_.slot0 = reinterpret_cast<void*>(std::uintptr_t{0xB0});  // copied, never read
  // The plug-in gets a bare pointer to this object, so the instance must stay at one address while
  // slots can still be called.
  table_.ctx = this;
  table_.retain = &slot_retain;
  table_.release = &slot_release;
  table_.db_exec = &slot_db_exec;
  table_.db_query = &slot_db_query;
  table_.db_run = &slot_db_run;
  table_.needs_migration = &slot_needs_migration;
  for (std::size_t i = 0; i < traps.size(); ++i) table_.unused[i] = reinterpret_cast<void*>(traps[i]);
  table_.next_event = &slot_next_event;
  table_.reply_ok = &slot_reply_ok;
  table_.reply_err = &slot_reply_err;
  table_.ready = &slot_ready;
  table_.broadcast = &slot_broadcast;
  table_.log = &slot_log;
}

// A statement still with the completer uses this instance up to its last
// line (after the plug-in has its answer, which may end the caller's wait).
HostInstance::~HostInstance() {
  // The plug-in's handle goes first, while ctx still points at a whole object.
  free_instance();
  std::unique_lock lock(mu_);
  sql_idle_.wait(lock, [&] { return pending_sql_ == 0; });
}

void HostInstance::start(BreltActorFactory* factory) {
  HostApi copy = table_;  // the plug-in must copy it: scribble over ours after the call
  instance_ = exports_.run(factory, &copy, &on_exit, this);
  std::memset(&copy, 0xA5, sizeof copy);
  // instance_ stays null, so cancel(), grace_deadline() and free_instance() do nothing from then
  // on.
  if (instance_ == nullptr) note_fault("brelt_actor_run returned null");
}

void HostInstance::cancel() {
  if (instance_) exports_.cancel(instance_);
}
void HostInstance::grace_deadline() {
  if (instance_) exports_.grace_deadline(instance_);
}
void HostInstance::free_instance() {
  // The handle is cleared before the call, so an explicit free followed by the destructor frees it
  // once.
  if (instance_) exports_.instance_free(std::exchange(instance_, nullptr));
}

void HostInstance::record_call(const char* slot) {
  std::lock_guard lock(mu_);
  record_call_locked(slot);
}

// The caller holds mu_. Served instances keep no call names, so a long run does not grow the list,
// but a call without a reference is still noted as a fault.
void HostInstance::record_call_locked(const char* slot) {
  if (!served()) rec_.calls.emplace_back(slot);
  if (refs_ <= 0) rec_.faults.push_back(fmt::format("{} called without a live reference", slot));
}

void HostInstance::begin_sql(const char* slot) {
  std::lock_guard lock(mu_);
  record_call_locked(slot);
  // Counted before the job is submitted, so neither finished() nor the destructor can see zero
  // while a statement is on its way.
  ++pending_sql_;
}

// Takes mu_, which is not recursive; code already holding it adds to rec_.faults directly.
void HostInstance::note_fault(std::string fault) {
  std::lock_guard lock(mu_);
  rec_.faults.push_back(std::move(fault));
  changed_.notify_all();
}

void HostInstance::answer(Pending pending, std::uint32_t status, Bytes bytes, bool wait_random) {
  // Captures nothing of the instance, so a queued answer can still run after the instance has
  // gone. The bytes are moved out when it runs, which makes it good for one call.
  auto job = [pending, status, bytes = std::move(bytes)]() mutable {
    SendResult result{status, 0, host_buf(std::move(bytes))};
    pending.complete(pending.done, &result);
    std::memset(&result, 0x5A, sizeof result);  // the record lives only for the call
  };
  // submit() may run the completion on this thread before returning, so mu_ must not be held here;
  // post() leaves it to a completer thread.
  if (wait_random)
    completer_.submit(std::move(job));
  else
    completer_.post(std::move(job));
}

// Hands the next queued event to the outstanding next_event, if both exist.
// Only a next_event call may see its answer before it returns; an event
// pushed later never holds its pusher (the front's threads serve everyone).
void HostInstance::deliver_locked(std::unique_lock<std::mutex>& lock, bool in_slot) {
  // Called with mu_ held and returns with it held, but the lock is dropped in between, so callers
  // must not rely on state read before. One request takes one event: with three queued, two
  // remain.
  if (!pending_event_ || events_.empty()) return;
  // The request and the event are both taken out under the lock, so two threads cannot answer the
  // same request or hand out the same event.
  const Pending pending = *std::exchange(pending_event_, std::nullopt);
  QueuedEvent ev = std::move(events_.front());
  events_.pop_front();
  changed_.notify_all();
  // The completion may run inside answer() and call next_event again, which locks mu_; holding it
  // here would deadlock.
  lock.unlock();
  answer(pending, ev.status, std::move(ev.bytes), in_slot);
  lock.lock();
}

void HostInstance::push_raw_event(Bytes event) {
  std::unique_lock lock(mu_);
  events_.push_back({BRELT_STATUS_OK, std::move(event)});
  deliver_locked(lock, false);
}

void HostInstance::push_event(std::uint32_t kind, std::uint64_t request_id, std::span<const std::uint8_t> payload) {
  Bytes ev = event_head(kind, request_id, payload.size());
  ev.insert(ev.end(), payload.begin(), payload.end());
  push_raw_event(std::move(ev));
}

// Written once into the event: the arguments may be a file's content.
void HostInstance::push_action(std::uint64_t request_id, std::string_view name,
                               std::span<const std::uint8_t> cbor_args) {
  // The payload is a 4-byte name length, the name, then the arguments: "save" with 10 argument
  // bytes takes 4 + 4 + 10 = 18 bytes after the header.
  Bytes ev = event_head(BRELT_EVENT_ACTION, request_id, 4 + name.size() + cbor_args.size());
  put_u32(ev, static_cast<std::uint32_t>(name.size()));
  ev.insert(ev.end(), name.begin(), name.end());
  ev.insert(ev.end(), cbor_args.begin(), cbor_args.end());
  push_raw_event(std::move(ev));
}

void HostInstance::push_failure(std::uint32_t status, std::string_view message) {
  std::unique_lock lock(mu_);
  // Goes through the same queue as events, so the plug-in sees the failure only after the events
  // pushed before it.
  events_.push_back({status, Bytes(message.begin(), message.end())});
  deliver_locked(lock, false);
}

void HostInstance::fail_pending_event() {
  std::unique_lock lock(mu_);
  if (!pending_event_) return;
  // Taken under the lock, so an event pushed at the same moment finds no request and stays queued
  // instead of answering it twice.
  const Pending pending = *std::exchange(pending_event_, std::nullopt);
  changed_.notify_all();
  lock.unlock();
  answer(pending, BRELT_STATUS_FAILED, {}, false);
}

Records HostInstance::records() const {
  std::lock_guard lock(mu_);
  return rec_;
}

bool HostInstance::wait_for(const std::function<bool(const Records&)>& done, Millis timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held: it must not call members that lock, such as records(), nor
  // keep the reference it is given.
  return changed_.wait_for(lock, timeout, [&] { return done(rec_); });
}

std::optional<Reply> HostInstance::wait_reply(std::uint64_t request_id, Millis timeout) const {
  std::unique_lock lock(mu_);
  // replied_ is separate from changed_, so logs and broadcasts do not wake this wait, and the set
  // spares a search at each wake-up. Served replies never enter answered_, so for a served
  // instance this runs to its timeout.
  if (!replied_.wait_for(lock, timeout, [&] { return answered_.contains(request_id); })) return std::nullopt;
  // Newest first: the reply awaited is nearly always the last one.
  for (auto it = rec_.replies.rbegin(); it != rec_.replies.rend(); ++it)
    if (it->id == request_id) return *it;
  return std::nullopt;
}

std::optional<std::uint32_t> HostInstance::wait_exit(Millis timeout) const {
  std::optional<std::uint32_t> status;
  wait_for(
      [&](const Records& r) {
        // The first report counts if there are several. An exit that came without a record reads
        // as all ones, 4294967295 in 32 bits.
        if (!r.exits.empty()) status = r.exits.front();
        return status.has_value();
      },
      timeout);
  return status;
}

std::vector<Broadcast> HostInstance::broadcasts_from(std::size_t from, Millis timeout) const {
  std::unique_lock lock(mu_);
  // An exit ends the wait early, as a caller would otherwise sit out the timeout. With `from` 2
  // and five recorded, numbers 2, 3 and 4 are returned, and the next call would pass 5.
  changed_.wait_for(lock, timeout, [&] { return rec_.broadcasts.size() > from || !rec_.exits.empty(); });
  if (rec_.broadcasts.size() <= from) return {};
  return {rec_.broadcasts.begin() + static_cast<std::ptrdiff_t>(from), rec_.broadcasts.end()};
}

bool HostInstance::wait_event_request(Millis timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pending_event_.has_value(); });
}

bool HostInstance::finished() const {
  std::lock_guard lock(mu_);
  // The host may free a served instance once this holds, so each part names something that could
  // still use it: a reference, a statement, an unanswered request or an exit report being handed
  // on.
  return !rec_.exits.empty() && refs_ == 0 && pending_sql_ == 0 && !pending_event_ && !reporting_exit_;
}

bool HostInstance::event_request_pending() const {
  std::lock_guard lock(mu_);
  return pending_event_.has_value();
}

std::vector<std::string> HostInstance::check() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& f : rec_.faults) out.push_back(fmt::format("actor {}: {}", actor_id_, f));
  // An instance still running is reported here too, as having 0 exit reports, hence the rule to
  // call this after the end.
  if (rec_.exits.size() != 1)
    out.push_back(fmt::format("actor {}: {} exit reports, expected 1", actor_id_, rec_.exits.size()));
  if (refs_ != 0)
    out.push_back(fmt::format("actor {}: {} retains, {} releases", actor_id_, rec_.retains, rec_.releases));
  if (pending_sql_ != 0) out.push_back(fmt::format("actor {}: {} SQL calls unanswered", actor_id_, pending_sql_));
  return out;
}

// ---- slots ---------------------------------------------------------------

void* HostInstance::slot_retain(void* ctx) {
  auto& self = of(ctx);
  std::lock_guard lock(self.mu_);
  // The count only checks balance; nothing is freed when it reaches zero, as the instance belongs
  // to its shared_ptr holders.
  ++self.refs_;
  ++self.rec_.retains;
  return ctx;
}

void HostInstance::slot_release(void* ctx) {
  auto& self = of(ctx);
  std::lock_guard lock(self.mu_);
  ++self.rec_.releases;
  // The count never goes below zero: one retain and two releases leave it at 0 with one fault, so
  // a surplus release cannot hide a later leak.
  if (self.refs_ <= 0)
    self.rec_.faults.emplace_back("release without a live reference");
  else
    --self.refs_;
  self.changed_.notify_all();
}

void HostInstance::slot_db_exec(void* ctx, const OwnedBuf* sql, brelt_complete_fn complete, void* done) {
  auto& self = of(ctx);
  self.begin_sql("db_exec");
  std::vector<std::string> faults;
  // Copied and released before the slot returns, so the job does not depend on the plug-in's
  // buffer.
  std::string script = as_text(take_plugin_buf(sql, faults));
  for (auto& f : faults) self.note_fault("db_exec: " + f);
  // The job uses `self` by reference, perhaps on another thread later; the pending_sql_ count
  // keeps the instance alive until its last line.
  self.completer_.submit([&self, script = std::move(script), complete, done] {
    std::uint32_t status = BRELT_STATUS_OK;
    Bytes answer;
    // A set fail_db_exec stands in for the database: the script is not run and the given text is
    // the answer.
    if (self.options_.fail_db_exec) {
      status = BRELT_STATUS_FAILED;
      answer.assign(self.options_.fail_db_exec->begin(), self.options_.fail_db_exec->end());
    } else if (auto r = self.db_->exec(script); !r) {
      status = BRELT_STATUS_FAILED;
      answer.assign(r.error().begin(), r.error().end());
    }
    SendResult result{status, 0, host_buf(std::move(answer))};
    complete(done, &result);
    std::lock_guard lock(self.mu_);
    // Lowered only after the completion has returned, and notified with mu_ still held, so the
    // destructor cannot leave its wait and destroy the condition variable until this job lets the
    // mutex go.
    if (--self.pending_sql_ == 0) self.sql_idle_.notify_all();
  });
}

void HostInstance::db_stmt(const char* slot, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                           void* done, bool want_rows) {
  begin_sql(slot);
  std::vector<std::string> faults;
  std::string text = as_text(take_plugin_buf(sql, faults));
  // Bound where they lie and released once the statement has run.
  auto cbor = std::make_shared<PluginBuf>(params, faults);
  for (auto& f : faults) note_fault(fmt::format("{}: {}", slot, f));
  // The parameters sit behind a shared_ptr because std::function needs a copyable callable and
  // PluginBuf cannot be copied.
  completer_.submit([this, text = std::move(text), cbor = std::move(cbor), complete, done, want_rows]() mutable {
    std::uint32_t status = BRELT_STATUS_OK;
    Bytes answer;
    // Presence marks the failure, not the text, so an error with an empty message is still
    // answered as failed.
    std::optional<std::string> error;
    if (want_rows) {
      auto rows = db_->query(text, cbor->bytes());
      if (rows) answer = std::move(*rows);
      else error = std::move(rows.error());
    } else if (auto r = db_->run(text, cbor->bytes()); !r) {
      error = std::move(r.error());
    }
    // Lets go of the parameters before the completion runs, not when the job object is destroyed.
    cbor.reset();
    if (error) {
      status = BRELT_STATUS_FAILED;
      answer.assign(error->begin(), error->end());
    }
    SendResult result{status, 0, host_buf(std::move(answer))};
    complete(done, &result);
    std::lock_guard lock(mu_);
    if (--pending_sql_ == 0) sql_idle_.notify_all();
  });
}

void HostInstance::slot_db_query(void* ctx, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                                 void* done) {
  of(ctx).db_stmt("db_query", sql, params, complete, done, true);
}

void HostInstance::slot_db_run(void* ctx, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                               void* done) {
  of(ctx).db_stmt("db_run", sql, params, complete, done, false);
}

std::int32_t HostInstance::slot_needs_migration(void* ctx) {
  auto& self = of(ctx);
  self.record_call("needs_migration");
  return self.options_.needs_migration ? 1 : 0;
}

void HostInstance::slot_next_event(void* ctx, brelt_complete_fn complete, void* done) {
  auto& self = of(ctx);
  std::unique_lock lock(self.mu_);
  self.record_call_locked("next_event");
  if (self.pending_event_) self.rec_.faults.emplace_back("next_event called while one is outstanding");
  // When one was already outstanding, the newer request replaces it and the older completion is
  // not called. The request is stored before delivery, so an event already queued is found at
  // once.
  self.pending_event_ = Pending{complete, done};
  self.changed_.notify_all();
  self.deliver_locked(lock, true);
}

void HostInstance::reply(bool ok, std::uint64_t request_id, const OwnedBuf* buf) {
  record_call(ok ? "reply_ok" : "reply_err");
  std::vector<std::string> faults;
  // Takes over the buffer without copying it; the plug-in's free runs when the last holder of the
  // bytes goes, which may be long after this call.
  auto bytes = SharedBytes::taken(buf, faults);
  if (served()) {
    for (auto& f : faults) note_fault("reply: " + f);
    // Called without mu_, so the receiver may use the instance's own methods. Repeated answers are
    // not checked on this path and are passed on.
    options_.deliver->reply({request_id, ok, std::move(bytes)});
    return;
  }
  std::lock_guard lock(mu_);
  for (auto& f : faults) rec_.faults.push_back("reply: " + f);
  // A second answer is a fault but is recorded all the same, and wait_reply(), searching from the
  // end, then returns the newer one.
  if (!answered_.insert(request_id).second) rec_.faults.push_back(fmt::format("request {} answered twice", request_id));
  rec_.replies.push_back({request_id, ok, std::move(bytes)});
  changed_.notify_all();
  replied_.notify_all();
}

void HostInstance::slot_reply_ok(void* ctx, std::uint64_t request_id, const OwnedBuf* buf) {
  of(ctx).reply(true, request_id, buf);
}

void HostInstance::slot_reply_err(void* ctx, std::uint64_t request_id, const OwnedBuf* buf) {
  of(ctx).reply(false, request_id, buf);
}

std::int32_t HostInstance::slot_ready(void* ctx, std::uint32_t a, std::uint32_t b, const void* reserved) {
  auto& self = of(ctx);
  self.record_call("ready");
  // Only (1, 1, null) is expected. Other arguments are noted as a fault, yet the call still
  // returns 0, so the actor carries on.
  if (a != 1 || b != 1 || reserved != nullptr) self.note_fault(fmt::format("ready({}, {}, {})", a, b, reserved));
  return 0;
}

void HostInstance::slot_broadcast(void* ctx, const OwnedBuf* name, const OwnedBuf* payload) {
  auto& self = of(ctx);
  self.record_call("broadcast");
  std::vector<std::string> faults;
  std::string event = as_text(take_plugin_buf(name, faults));
  // Taken even when the name was malformed, so that both buffers are released on every path.
  Bytes bytes = take_plugin_buf(payload, faults);
  if (self.served()) {
    for (auto& f : faults) self.note_fault("broadcast: " + f);
    self.options_.deliver->broadcast({std::move(event), std::move(bytes)});
    return;
  }
  std::lock_guard lock(self.mu_);
  for (auto& f : faults) self.rec_.faults.push_back("broadcast: " + f);
  self.rec_.broadcasts.push_back({std::move(event), std::move(bytes)});
  self.changed_.notify_all();
}

void HostInstance::slot_log(void* ctx, std::uint32_t level, const std::uint8_t* text, std::uint64_t len) {
  auto& self = of(ctx);
  self.record_call("log");
  std::string line;
  if (len != 0) line.assign(reinterpret_cast<const char*>(text), len);  // lent: copy now
  // Runs before the lock is taken and before `line` is moved into the record, since it needs the
  // text whole.
  if (self.served() && self.options_.deliver->log) self.options_.deliver->log(level, line);
  std::lock_guard lock(self.mu_);
  // The oldest line makes way before the new one is added, so a served instance keeps at most
  // served_log_lines; others keep every line.
  if (self.served() && self.rec_.logs.size() >= served_log_lines) self.rec_.logs.erase(self.rec_.logs.begin());
  self.rec_.logs.push_back({level, std::move(line)});
  self.changed_.notify_all();
}

// Records the exit, fails the outstanding event request and tells the receiver, in that order. The
// lock is dropped for the last two, and reporting_exit_ keeps finished() false meanwhile.
void HostInstance::on_exit(void* user, const SendResult* result) {
  auto& self = *static_cast<HostInstance*>(user);
  std::unique_lock lock(self.mu_);
  std::uint32_t status = ~0u;
  if (result == nullptr) {
    self.rec_.faults.emplace_back("exit report without a record");
  } else {
    // An empty buffer still needs non-null data; null data is a fault even with length 0.
    if (result->buf.data == nullptr || result->buf.len != 0)
      self.rec_.faults.emplace_back("exit report with a non-empty buffer");
    status = result->status;
    if (result->buf.free) result->buf.free(result->buf.data, result->buf.len, result->buf.cap);
  }
  self.rec_.exits.push_back(status);
  // The engine stops serving an ended instance: an outstanding event request fails.
  const auto pending = std::exchange(self.pending_event_, std::nullopt);
  self.reporting_exit_ = true;  // keeps the instance alive until the report is handed on
  self.changed_.notify_all();
  lock.unlock();
  // Posted rather than submitted, so the completion does not run inside the plug-in's own exit
  // call.
  if (pending) self.answer(*pending, BRELT_STATUS_FAILED, {}, false);
  if (self.served()) self.options_.deliver->exit(status);
  lock.lock();
  // finished() can hold from here on, and another thread may free the instance as soon as the lock
  // goes, so nothing after it may touch `self`.
  self.reporting_exit_ = false;
  self.changed_.notify_all();
}

}  // namespace korvane::devhost
