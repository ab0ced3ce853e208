// The client object's cron operations, over the VM's cron manager.
#include "client/core/korvane.hpp"
#include "client/cron/cron_jobs.hpp"

namespace korvane::client {

std::expected<std::string, ClientError> Korvane::schedule_cron(CronJobOptions options) const {
  return inner_->cron->schedule(std::move(options), inner_);
}

std::vector<CronJobInfo> Korvane::list_cron_jobs() const { return inner_->cron->list(); }

void Korvane::cancel_cron_job(std::string_view id) const { inner_->cron->cancel_job(id); }

}  // namespace korvane::client
