#pragma once
// Fuzz targets keep their log records formatted (that code runs on bad input
// too) but write them nowhere.
#include <memory>

#include "tolm_base/log/log.h"

namespace fuzz_support {

class NullSink : public tolm_base::log::Sink {
 public:
  bool enabled(tolm_base::log::LogLevel, std::string_view) const override { return true; }
  void write(const tolm_base::log::Record&) override {}
};

inline void quiet_log() {
  static const bool once = [] {
    tolm_base::log::set_sink(std::make_shared<NullSink>());
    tolm_base::log::set_max_level(tolm_base::log::LogLevel::Trace);
    return true;
  }();
  (void)once;
}

}  // namespace fuzz_support
