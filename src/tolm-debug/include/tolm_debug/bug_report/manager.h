#pragma once
// The reporters of a process, chosen once from the `report` node of the
// debug configuration: report.http (a panic report POSTed as JSON) and
// report.dingtalk (a robot message). On the nightly channel, with nothing
// usable configured, the built-in robot webhook is used when it is set.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "tolm_debug/bug_report/http_post.h"
#include "tolm_debug/bug_report/request.h"
#include "tolm_debug/panic/manager.h"

namespace tolm_debug::bug_report {

// The built-in robot webhook: https://<host>/robot/send?access_token=<token>.
// A setting, empty by default: nothing is sent unless an operator sets it.
struct BuiltinWebhook {
  std::string host;
  std::string token;
  bool empty() const { return host.empty() || token.empty(); }
  std::string url() const;
};

class BugReportManager : public panic::BugReportHandler {
 public:
  BugReportManager() = default;

  // The reporter list from a `report` node (null: none configured).
  static std::unique_ptr<BugReportManager> from_config(const toml::node* report,
                                                       const ReportContext& context,
                                                       const BuiltinWebhook& builtin,
                                                       const HttpPost& post);
  // The same from the process's debug configuration, channel and poster.
  static std::unique_ptr<BugReportManager> from_process(const BuiltinWebhook& builtin = {});

  void add(std::unique_ptr<panic::BugReportHandler> reporter) {
    reporters_.push_back(std::move(reporter));
  }
  size_t size() const { return reporters_.size(); }
  const panic::BugReportHandler* at(size_t i) const { return reporters_[i].get(); }

  // Every reporter in order; always succeeds.
  [[nodiscard]] tolm_base::HalvoResult<void> notify(std::string_view product_name,
                                                    std::string_view service_name,
                                                    const panic::TolmPanicInfo& info) override;

 private:
  std::vector<std::unique_ptr<panic::BugReportHandler>> reporters_;
};

}  // namespace tolm_debug::bug_report
