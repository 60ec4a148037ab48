#pragma once
// A guard that logs "<label> start" when made and "<label> complete" when
// dropped (also when its operation is abandoned), at info level.

#include <string>

namespace zel_rivo_base::log_helper {

class LogHelper {
 public:
  explicit LogHelper(std::string label);
  ~LogHelper();
  LogHelper(const LogHelper&) = delete;
  LogHelper& operator=(const LogHelper&) = delete;

 private:
  std::string label_;
};

}  // namespace zel_rivo_base::log_helper
