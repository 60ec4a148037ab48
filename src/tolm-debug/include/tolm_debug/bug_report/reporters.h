#pragma once
// The two panic reporters: a JSON panic report posted to an HTTP address, and
// a text message to a DingTalk robot webhook. Both run to completion on the
// calling thread; failures are logged and never reach the panic manager.

#include <memory>
#include <string>
#include <string_view>

#include "tolm_base/base/result.h"
#include "tolm_debug/bug_report/http_post.h"
#include "tolm_debug/bug_report/request.h"
#include "tolm_debug/panic/manager.h"

namespace tolm_debug::bug_report {

// Every step of a report must end: a stalled endpoint never keeps a
// panicked process alive.
inline constexpr std::chrono::milliseconds kHttpReportTimeout{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kDingtalkTimeout{std::chrono::seconds(60)};

// A URL fit for a log line: user part and query values replaced by "***".
std::string redact_url(std::string_view url);

class HttpBugReporter : public panic::BugReportHandler {
 public:
  // InvalidParam unless `url` is an absolute http or https URL with a host.
  [[nodiscard]] static tolm_base::HalvoResult<std::unique_ptr<HttpBugReporter>> create(
      std::string_view url, ReportContext context, HttpPost post);

  // Always succeeds; the outcome of the post is logged.
  [[nodiscard]] tolm_base::HalvoResult<void> notify(std::string_view product_name,
                                                    std::string_view service_name,
                                                    const panic::TolmPanicInfo& info) override;
  // Delivered only on status 200.
  [[nodiscard]] tolm_base::HalvoResult<void> post(const PanicReportRequest& request) const;

 private:
  HttpBugReporter(std::string url, std::string addr, ReportContext context, HttpPost post)
      : url_(std::move(url)), addr_(std::move(addr)), context_(std::move(context)),
        post_(std::move(post)) {}
  std::string url_;
  std::string addr_;  // host:port
  ReportContext context_;
  HttpPost post_;
};

class DingtalkNotifier : public panic::BugReportHandler {
 public:
  DingtalkNotifier(std::string webhook, ReportContext context, HttpPost post)
      : webhook_(std::move(webhook)), context_(std::move(context)), post_(std::move(post)) {}

  [[nodiscard]] tolm_base::HalvoResult<void> notify(std::string_view product_name,
                                                    std::string_view service_name,
                                                    const panic::TolmPanicInfo& info) override;
  // Delivered only on a 2xx status.
  [[nodiscard]] tolm_base::HalvoResult<void> send(const PanicReportRequest& request) const;

  // The message text and the robot's JSON body.
  static std::string message_text(const PanicReportRequest& request);
  static std::string request_body(const PanicReportRequest& request, bool at_all);

  const std::string& webhook() const { return webhook_; }

 private:
  std::string webhook_;
  ReportContext context_;
  HttpPost post_;
};

}  // namespace tolm_debug::bug_report
