#include "tolm_debug/bug_report/request.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "tolm_base/base/channel.h"
#include "tolm_base/base/text_codec.h"

namespace tolm_debug::bug_report {
namespace {

}  // namespace

std::string exe_name_of(std::string_view exe_path) {
  std::string name = std::filesystem::path(exe_path).filename().string();
  if (name.empty() || !tolm_base::base::text::is_valid_utf8(name)) return "[unknown]";
  return name;
}

ReportContext ReportContext::of_process() {
  ReportContext c;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  c.exe_name = ec ? "[unknown]" : exe_name_of(exe.string());
  c.target = tolm_base::get_target();
  c.version = tolm_base::get_version();
  c.channel = std::string(tolm_base::base::channel::channel_name(tolm_base::get_channel()));
  return c;
}

PanicReportRequest PanicReportRequest::create(std::string_view product_name,
                                              std::string_view service_name,
                                              const panic::TolmPanicInfo& info,
                                              const ReportContext& context) {
  return PanicReportRequest{std::string(product_name), std::string(service_name),
                            context.exe_name,          context.target,
                            context.version,           context.channel,
                            info};
}

std::string PanicReportRequest::to_string() const {
  boost::json::object info_json;
  info_json["msg"] = info.msg;
  info_json["msg_with_symbol"] = info.msg_with_symbol;
  info_json["hash"] = info.hash;
  boost::json::object o;
  o["product_name"] = product_name;
  o["service_name"] = service_name;
  o["exe_name"] = exe_name;
  o["target"] = target;
  o["version"] = version;
  o["channel"] = channel;
  o["info"] = std::move(info_json);
  return boost::json::serialize(o);
}

}  // namespace tolm_debug::bug_report
