// AbiDef::from_bytes over arbitrary bytes: reads or fails cleanly, and never
// allocates for counts the input cannot back.
#include <cstdint>
#include <cstdlib>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/abi.h"

namespace {

class NullSink : public tolm_base::log::Sink {
 public:
  bool enabled(tolm_base::log::LogLevel, std::string_view) const override { return false; }
  void write(const tolm_base::log::Record&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (tolm_base::log::set_sink(std::make_shared<NullSink>()), true);
  (void)quiet;
  auto abi = zel_rivo_base::zel::AbiDef::from_bytes({data, size});
  if (abi.ok() && abi->version.rfind("eosio::abi/1.", 0) != 0) std::abort();
  return 0;
}
