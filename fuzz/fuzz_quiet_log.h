#pragma once
// Fuzz targets keep their log records formatted (that code runs on bad input
// too) but write them nowhere; a target whose time goes to formatting the
// lowest levels keeps Info and above.
#include <memory>

#include "tolm_base/log/log.h"

namespace fuzz_support {

class NullSink : public tolm_base::log::Sink {
 public:
  explicit NullSink(tolm_base::log::LogLevel most = tolm_base::log::LogLevel::Trace) : most_(most) {}
  bool enabled(tolm_base::log::LogLevel level, std::string_view) const override { return level <= most_; }
  void write(const tolm_base::log::Record&) override {}

 private:
  tolm_base::log::LogLevel most_;
};

inline void quiet_log_up_to(tolm_base::log::LogLevel most) {
  tolm_base::log::set_sink(std::make_shared<NullSink>(most));
  tolm_base::log::set_max_level(most);
}

inline void quiet_log() {
  static const bool once = [] {
    quiet_log_up_to(tolm_base::log::LogLevel::Trace);
    return true;
  }();
  (void)once;
}

// For a target whose own cost is formatting the Debug and Trace records of
// the code under test (ids in base58 and the like): those levels are off,
// so their arguments are never formatted.
inline void quiet_log_info() {
  static const bool once = [] {
    quiet_log_up_to(tolm_base::log::LogLevel::Info);
    return true;
  }();
  (void)once;
}

}  // namespace fuzz_support
