#pragma once
// The panic report: what a reporter sends about one panic.

#include <string>
#include <string_view>

#include "tolm_debug/panic/manager.h"

namespace tolm_debug::bug_report {

// What a report says about the running program, the same for every panic.
struct ReportContext {
  std::string exe_name;  // file name of the executable, "[unknown]" when unknown
  std::string target;    // build target text
  std::string version;   // version text
  std::string channel;   // "nightly", "beta" or "stable"

  static ReportContext of_process();
  bool nightly() const { return channel == "nightly"; }
};

// The file name of an executable path; "[unknown]" when it has none or is
// not valid UTF-8.
std::string exe_name_of(std::string_view exe_path);

struct PanicReportRequest {
  std::string product_name;
  std::string service_name;
  std::string exe_name;
  std::string target;
  std::string version;
  std::string channel;
  panic::TolmPanicInfo info;

  static PanicReportRequest create(std::string_view product_name, std::string_view service_name,
                                   const panic::TolmPanicInfo& info, const ReportContext& context);

  // Compact JSON, members in declaration order, info as a nested object.
  std::string to_string() const;
  std::string info_to_string() const { return info.to_json(); }
};

}  // namespace tolm_debug::bug_report
