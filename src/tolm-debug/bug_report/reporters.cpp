/*
 * Delivers a panic report by HTTP POST, either as JSON to a configured URL or as a text message to
 * a DingTalk robot. In both reporters notify() builds the request and discards the outcome, while
 * post() and send() do the delivery, log it and return the result. The transport is a function
 * passed in from outside, so this code only shapes requests and judges answers. Log and error
 * texts use redact_url() or just host and port in place of the full URL.
 */
#include "tolm_debug/bug_report/reporters.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "tolm_base/base/error.h"
#include "tolm_base/log/log.h"

namespace tolm_debug::bug_report {
namespace {

constexpr std::string_view kHttpTarget = "tolm_debug::bug_report::http_reporter";
constexpr std::string_view kDingtalkTarget = "tolm_debug::bug_report::dingtalk_notify";

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;

}  // namespace

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  // Without a parse there is no telling where a secret sits, so nothing of the text is kept.
  if (!parsed) return "***";
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) u.set_userinfo("***");
  // The values are blanked in the encoded query text itself: Boost.URL
  // 1.81's params() iterator reads past an empty query that a fragment
  // follows ("?#"), and every start builds a reporter from this URL.
  if (u.has_query()) {
    const std::string_view query = u.encoded_query();
    std::string blanked;
    blanked.reserve(query.size());
    size_t at = 0;
    for (;;) {
      // For the last parameter find() returns npos, and min() turns that into the end of the
      // query. An empty query passes through the loop once and stays empty.
      const size_t end = std::min(query.find('&', at), query.size());
      const std::string_view param = query.substr(at, end - at);
      const size_t eq = param.find('=');
      // Only the first equals sign separates name and value, so t=a=b becomes t=*** with no part
      // of the value left. A parameter without one is kept as it is.
      blanked += eq == std::string_view::npos ? param : param.substr(0, eq + 1);
      if (eq != std::string_view::npos) blanked += "***";
      if (end == query.size()) break;
      blanked += '&';
      at = end + 1;
    }
    u.set_encoded_query(blanked);
  }
  return std::string(u.buffer());
}

HalvoResult<std::unique_ptr<HttpBugReporter>> HttpBugReporter::create(std::string_view url,
                                                                      ReportContext context,
                                                                      HttpPost post) {
  // An absolute URI has a scheme and no fragment, so relative references and URLs with a # part
  // are refused here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("HttpBugReporter::create/url error: not an absolute URL: {}",
                                  redact_url(url)));
  }
  std::string scheme(parsed->scheme());
  // Zero stands for no usable port. It remains for schemes other than http and https, and
  // port_number() also returns it for a number that does not fit 16 bits, such as 70000.
  uint16_t port = 0;
  if (parsed->has_port()) {
    port = parsed->port_number();
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  }
  if ((scheme != "http" && scheme != "https") || parsed->host().empty() || port == 0) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("HttpBugReporter::create/url error: need an http or https URL "
                                  "with host and port: {}",
                                  redact_url(url)));
  }
  // Host and port serve the log and error lines. The request itself goes to the full URL.
  std::string addr = fmt::format("{}:{}", std::string(parsed->host()), port);
  return std::unique_ptr<HttpBugReporter>(
      new HttpBugReporter(std::string(url), std::move(addr), std::move(context), std::move(post)));
}

HalvoResult<void> HttpBugReporter::notify(std::string_view product_name,
                                          std::string_view service_name,
                                          const panic::TolmPanicInfo& info) {
  (void)post(PanicReportRequest::create(product_name, service_name, info, context_));
  // post() has already logged a failure, so the caller is told of success either way. Code that
  // needs the outcome calls post() directly.
  return {};
}

HalvoResult<void> HttpBugReporter::post(const PanicReportRequest& request) const {
  std::string shown = redact_url(url_);
  TOLM_INFO(kHttpTarget, "addr={}", addr_);
  HalvoResult<HttpPostResponse> resp =
      post_(HttpPostRequest{url_, "application/json", request.to_string(), kHttpReportTimeout});
  if (!resp.ok()) {
    const HalvoError& e = resp.error();
    std::string text;
    // The transport's code decides the wording and the returned code. Name lookup and connection
    // failures keep theirs, and the rest, a timeout for instance, is reported as Failed.
    HalvoErrorCode code = HalvoErrorCode::Failed;
    if (e.code() == HalvoErrorCode::NotFound) {
      text = fmt::format("resolve dns error: {}, {}", addr_, e.msg());
      code = HalvoErrorCode::NotFound;
    } else if (e.code() == HalvoErrorCode::ConnectFailed) {
      text = fmt::format("connect to {} error: {}", addr_, e.msg());
      code = HalvoErrorCode::ConnectFailed;
    } else {
      text = fmt::format("post to notify addr failed! addr={}, error: {}", shown, e.msg());
    }
    TOLM_ERROR(kHttpTarget, "{}", text);
    return HalvoError(code, std::move(text));
  }
  // Exactly 200 counts as delivered. A 201 is an error here, whereas the robot's send() takes the
  // range 200 to 299.
  if (resp->status == 200) {
    TOLM_INFO(kHttpTarget, "post to notify addr success");
    return {};
  }
  std::string text = fmt::format("post to notify addr failed! addr={}, status={}, msg=Ok({})", shown,
                                 resp->status, tolm_base::base::error::quote_debug(resp->body));
  TOLM_ERROR(kHttpTarget, "{}", text);
  return HalvoError(HalvoErrorCode::Unknown, std::move(text));
}

std::string DingtalkNotifier::message_text(const PanicReportRequest& r) {
  return fmt::format(
      "TOLM service panic report: \nproduct:{}\nservice:{}\nbin:{}\nchannel:{}\ntarget:{}\nversion:{}"
      "\nmsg:{}",
      r.product_name, r.service_name, r.exe_name, r.channel, r.target, r.version,
      r.info_to_string());
}

std::string DingtalkNotifier::request_body(const PanicReportRequest& r, bool at_all) {
  // Members in ascending key order, as the robot's examples write them.
  boost::json::object at;
  // Boost.JSON writes members in the order they were inserted, so the order of these assignments
  // is the order in the body.
  at["atMobiles"] = boost::json::array();
  at["isAtAll"] = at_all;
  boost::json::object text;
  text["content"] = message_text(r);
  boost::json::object o;
  o["at"] = std::move(at);
  o["msgtype"] = "text";
  o["text"] = std::move(text);
  return boost::json::serialize(o);
}

HalvoResult<void> DingtalkNotifier::notify(std::string_view product_name,
                                           std::string_view service_name,
                                           const panic::TolmPanicInfo& info) {
  (void)send(PanicReportRequest::create(product_name, service_name, info, context_));
  // As in the HTTP reporter, the result of send() is dropped after it has been logged.
  return {};
}

HalvoResult<void> DingtalkNotifier::send(const PanicReportRequest& request) const {
  // Reports from nightly builds do not address the whole group, those from other channels do.
  bool at_all = !context_.nightly();
  HalvoResult<HttpPostResponse> resp = post_(
      HttpPostRequest{webhook_, "application/json", request_body(request, at_all), kDingtalkTimeout});
  // Stays empty until one of the failure branches fills it. Success returns early, so the shared
  // log and return at the end serve failures only.
  std::string text;
  if (!resp.ok()) {
    text = fmt::format("report to dingtalk error! {}", resp.error().msg());
  } else if (resp->status < 200 || resp->status > 299) {
    // A refusal (bad token, throttling) is not a delivery.
    text = fmt::format("report to dingtalk error! status={}, msg={}", resp->status,
                       tolm_base::base::error::quote_debug(resp->body));
  } else {
    TOLM_INFO(kDingtalkTarget, "report to dingtalk success!");
    return {};
  }
  TOLM_ERROR(kDingtalkTarget, "{}", text);
  // Transport errors and refused answers share the code Unknown, so only the text tells them
  // apart.
  return HalvoError(HalvoErrorCode::Unknown, std::move(text));
}

}  // namespace tolm_debug::bug_report
