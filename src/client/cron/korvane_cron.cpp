// The client object's cron operations, over the VM's cron manager, and the
// cron jobs' part in the VM's creation and shutdown.
#include "client/cron/cron_jobs.hpp"
#include "cron/timer_schedule_driver.hpp"

namespace korvane::client {

std::expected<std::string, ClientError> CronJobs::schedule_cron(CronJobOptions options) const {
  return state<CronState>().manager->schedule(std::move(options), inner_);
}

std::vector<CronJobInfo> CronJobs::list_cron_jobs() const { return state<CronState>().manager->list(); }

void CronJobs::cancel_cron_job(std::string_view id) const { state<CronState>().manager->cancel_job(id); }

rt::BroadcastReceiver<CronEvent> CronJobs::on_cron_event() const { return state<CronState>().manager->subscribe(); }

Concern cron_concern() {
  return {
      .install = [](KorvaneInner& vm) { vm.concerns.emplace<CronState>(); },
      .start =
          [](const std::shared_ptr<KorvaneInner>& vm) {
            const auto& driver = vm->config->schedule_driver;
            vm->concerns.get<CronState>().manager = std::make_shared<CronManager>(
                rt::Executor::current(), driver ? driver : cron::TimerScheduleDriver::create(rt::Executor::current()));
          },
      .stop =
          [](const std::shared_ptr<KorvaneInner>& vm) {
            if (const auto& manager = vm->concerns.get<CronState>().manager) manager->dispose();
          },
  };
}

}  // namespace korvane::client
