#include "tolm_debug/bug_report/request.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "tolm_base/base/channel.h"

namespace tolm_debug::bug_report {
namespace {

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string exe_name_of(std::string_view exe_path) {
  std::string name = std::filesystem::path(exe_path).filename().string();
  if (name.empty() || !valid_utf8(name)) return "[unknown]";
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
