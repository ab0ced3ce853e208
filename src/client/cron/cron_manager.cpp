#include <chrono>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "client/cron/cron_jobs.hpp"
#include "runtime/task.hpp"

namespace korvane::client {

std::string_view serialize(CronOverlap overlap) { return enum_cases(std::type_identity<CronOverlap>{})[static_cast<std::size_t>(overlap)]; }

CronManager::CronManager(rt::Executor executor, std::shared_ptr<cron::ScheduleDriver> driver,
                         std::shared_ptr<const cron::ScheduleClock> clock, CronRunner runner)
    : executor_(std::move(executor)),
      driver_(std::move(driver)),
      clock_(std::move(clock)),
      runner_(std::move(runner)),
      // The receiver made with the channel goes at once: no subscriber yet.
      events_(rt::broadcast<CronEvent>(kEventCapacity).first) {}

cron::ScheduleCallback CronManager::callback_for(std::string id, std::shared_ptr<KorvaneInner> vm) {
  return [self = shared_from_this(), id = std::move(id), vm = std::move(vm)]() -> boost::asio::awaitable<void> {
    return self->execute_job(vm, id);
  };
}

std::expected<std::string, ClientError> CronManager::schedule(CronJobOptions options,
                                                              std::shared_ptr<KorvaneInner> vm) {
  // The first next run: the search is the caller's work, done before any lock.
  auto next = cron::validate_schedule(options.schedule, clock_->now());
  if (!next) return std::unexpected(ClientError(next.error()));
  std::string id = options.id ? std::move(*options.id) : [] {
    thread_local boost::uuids::random_generator uuids;
    return boost::uuids::to_string(uuids());
  }();
  auto callback = callback_for(id, std::move(vm));

  std::lock_guard manager(manager_lock_);
  std::shared_ptr<Job> replaced;
  {
    std::lock_guard table(table_lock_);
    if (disposed_) return std::unexpected(ClientError(ClientError::Sidecar{"cron manager disposed"}));
    const auto it = jobs_.find(id);
    if (it == jobs_.end() && jobs_.size() >= kJobLimit)
      return std::unexpected(ClientError(ClientError::Sidecar{
          fmt::format("cron job limit exceeded: at most {} jobs can be scheduled per VM", kJobLimit)}));
    if (it != jobs_.end()) {
      replaced = std::move(it->second);
      jobs_.erase(it);
    }
  }
  if (replaced) driver_->cancel(replaced->timer);
  auto job = std::make_shared<Job>();
  job->schedule = options.schedule;
  job->action = std::move(options.action);
  job->overlap = options.overlap.value_or(CronOverlap::allow);
  job->next_run = *next;
  // Entered before its timer starts, so that even an immediate firing finds it.
  {
    std::lock_guard table(table_lock_);
    jobs_[id] = job;
  }
  std::string timer = driver_->schedule({id, options.schedule, std::move(callback)});
  {
    std::lock_guard table(table_lock_);
    job->timer = std::move(timer);
  }
  return id;
}

std::vector<CronJobInfo> CronManager::list() const {
  std::lock_guard table(table_lock_);
  std::vector<CronJobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_)
    out.push_back({id, job->schedule, job->action, job->overlap, job->last_run, job->next_run, job->run_count,
                   job->running});
  return out;
}

void CronManager::cancel_job(std::string_view id) {
  std::lock_guard manager(manager_lock_);
  std::shared_ptr<Job> job;
  {
    std::lock_guard table(table_lock_);
    const auto it = jobs_.find(std::string(id));
    if (it == jobs_.end()) return;
    job = std::move(it->second);
    jobs_.erase(it);
  }
  driver_->cancel(job->timer);
}

void CronManager::dispose() {
  std::lock_guard manager(manager_lock_);
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard table(table_lock_);
    disposed_ = true;
    jobs = std::exchange(jobs_, {});
  }
  for (const auto& [id, job] : jobs) driver_->cancel(job->timer);
  driver_->dispose();
}

boost::asio::awaitable<void> CronManager::execute_job(std::shared_ptr<KorvaneInner> vm, std::string id) {
  CronAction action;
  const auto fired = clock_->now();
  {
    std::lock_guard table(table_lock_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) co_return;
    Job& job = *it->second;
    if (job.running && job.overlap == CronOverlap::skip) co_return;
    if (job.running && job.overlap == CronOverlap::queue) {
      job.queued = true;
      co_return;
    }
    job.running = true;
    job.last_run = fired;
    ++job.run_count;
    action = job.action;
  }
  // The fire event and the listing's lastRun name the same instant.
  events_.send(CronFire{id, fired});
  const auto start = clock_->now();
  auto outcome = co_await runner_(vm, std::move(action));
  const auto end = clock_->now();
  const double duration_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  if (outcome) events_.send(CronComplete{id, end, duration_ms});
  else events_.send(CronError{id, end, outcome.error().message()});

  // Settle the job found under the id now (a replacement included).
  std::shared_ptr<Job> settled;
  std::string schedule;
  bool queued = false;
  {
    std::lock_guard table(table_lock_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) co_return;
    settled = it->second;
    settled->running = false;
    queued = std::exchange(settled->queued, false);
    schedule = settled->schedule;
  }
  // The search runs outside the table lock: listings never wait for it.
  const auto parsed = cron::parse_schedule(schedule);
  const auto next = parsed ? cron::resolve_next_run(*parsed, clock_->now()) : std::nullopt;
  {
    std::lock_guard table(table_lock_);
    if (const auto it = jobs_.find(id); it != jobs_.end() && it->second == settled) settled->next_run = next;
  }
  if (queued) rt::spawn(executor_, shared_from_this()->execute_job(std::move(vm), std::move(id))).detach();
}

}  // namespace korvane::client
