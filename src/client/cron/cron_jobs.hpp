// The cron jobs of one VM: their actions, overlap policies and events, and
// the manager that keeps the job table, hands each job to the schedule
// driver and performs its runs. Jobs live in memory only and end with the VM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/acp/session_types.hpp"
#include "client/core/client_error.hpp"
#include "client/core/vm.hpp"
#include "cron/cron.hpp"
#include "cron/schedule_clock.hpp"
#include "cron/schedule_driver.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace korvane::client {


enum class CronOverlap { allow, skip, queue };
constexpr auto enum_cases(std::type_identity<CronOverlap>) {
  return std::array<std::string_view, 3>{"allow", "skip", "queue"};
}
std::string_view serialize(CronOverlap overlap);

struct CronExecAction {
  std::string command;
  std::vector<std::string> args;
};
struct CronSessionAction {
  std::string agent_type;
  std::string prompt;
  std::optional<CreateSessionOptions> options;  // absent: the defaults
};
// A host callable; copies share it.
struct CronCallbackAction {
  std::shared_ptr<const std::function<boost::asio::awaitable<void>()>> callback;
};
using CronAction = std::variant<CronExecAction, CronSessionAction, CronCallbackAction>;

struct CronFire {
  std::string job_id;
  cron::Instant time;
};
struct CronComplete {
  std::string job_id;
  cron::Instant time;  // the end of the run
  double duration_ms = 0;
};
struct CronError {
  std::string job_id;
  cron::Instant time;
  std::string error;
};
using CronEvent = std::variant<CronFire, CronComplete, CronError>;

struct CronJobOptions {
  std::string schedule;
  std::optional<std::string> id;  // absent: a new UUID
  CronAction action;
  std::optional<CronOverlap> overlap;  // absent: allow
};

struct CronJobInfo {
  std::string id;
  std::string schedule;
  CronAction action;
  CronOverlap overlap = CronOverlap::allow;
  std::optional<cron::Instant> last_run;
  std::optional<cron::Instant> next_run;
  std::uint64_t run_count = 0;
  bool running = false;
};

// Performs the action of one admitted run; the VM record may be absent only
// for callback actions.
using CronRunner = std::function<boost::asio::awaitable<std::expected<void, ClientError>>(
    std::shared_ptr<KorvaneInner>, CronAction)>;

// The runner of the client: exec and session actions through the VM,
// callbacks as they are. A non-zero exit and a JSON-RPC error answer are
// failed runs.
boost::asio::awaitable<std::expected<void, ClientError>> run_cron_action(std::shared_ptr<KorvaneInner> vm,
                                                                         CronAction action);

class CronManager : public std::enable_shared_from_this<CronManager> {
 public:
  static constexpr std::size_t kJobLimit = 1024;
  static constexpr std::size_t kEventCapacity = 256;

  CronManager(rt::Executor executor, std::shared_ptr<cron::ScheduleDriver> driver,
              std::shared_ptr<const cron::ScheduleClock> clock = cron::system_schedule_clock(),
              CronRunner runner = run_cron_action);

  // Validates the schedule against the clock, then registers the job (a job
  // with the same id is replaced). Gives the job id.
  std::expected<std::string, ClientError> schedule(CronJobOptions options, std::shared_ptr<KorvaneInner> vm);
  std::vector<CronJobInfo> list() const;
  void cancel_job(std::string_view id);
  // Every timer stopped and the table emptied; runs in progress finish, and
  // no run is admitted afterwards.
  void dispose();
  // A receiver of the events sent from now on.
  rt::BroadcastReceiver<CronEvent> subscribe() const { return events_.subscribe(); }

  // One run of one job, with its overlap policy.
  boost::asio::awaitable<void> execute_job(std::shared_ptr<KorvaneInner> vm, std::string id);

 private:
  struct Job {
    std::string schedule;
    std::string timer;
    CronAction action;
    CronOverlap overlap = CronOverlap::allow;
    std::optional<cron::Instant> last_run, next_run;
    std::uint64_t run_count = 0;
    bool running = false, queued = false;
  };

  cron::ScheduleCallback callback_for(std::string id, std::shared_ptr<KorvaneInner> vm);

  rt::Executor executor_;
  std::shared_ptr<cron::ScheduleDriver> driver_;
  std::shared_ptr<const cron::ScheduleClock> clock_;
  CronRunner runner_;
  rt::BroadcastSender<CronEvent> events_;

  // Orders register, cancel and dispose; the driver is called under it.
  std::mutex manager_lock_;
  // The table and every job's state; held only for short steps, never
  // across a wait or a schedule search.
  mutable std::mutex table_lock_;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;
  bool disposed_ = false;
};

struct CronState {
  std::shared_ptr<CronManager> manager;  // made once the VM runs
};

// Its state; the VM's cron manager (over the configured driver, or a new
// timer driver) once the VM runs, disposed first of all at shutdown.
Concern cron_concern();

// A virtual base: the concerns of one client object share its one handle.
class CronJobs : public virtual Vm {
 public:
  explicit CronJobs(Vm vm) : Vm(std::move(vm)) {}

  // The job id, or InvalidSchedule, PastSchedule or the job limit.
  std::expected<std::string, ClientError> schedule_cron(CronJobOptions options) const;
  std::vector<CronJobInfo> list_cron_jobs() const;
  void cancel_cron_job(std::string_view id) const;
  // The jobs' events sent from now on.
  rt::BroadcastReceiver<CronEvent> on_cron_event() const;
};

}  // namespace korvane::client
