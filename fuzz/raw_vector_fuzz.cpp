// Vector decoder over several element types (the first byte picks one):
// any input decodes or fails cleanly, and what decodes re-encodes to a
// stable form that decodes to the same vector.
#include "raw_fuzz_util.h"

#include <optional>
#include <string>
#include <vector>

using raw_fuzz::raw::ConstBytes;
namespace raw = raw_fuzz::raw;

namespace {

template <class T>
void run(ConstBytes input) {
  auto r = raw::decode<std::vector<T>>(input);
  if (!r) return;
  const auto bytes = raw_fuzz::reencode_stable(r->first);
  // The shortest count and the canonical optional flag never take more room.
  RAW_FUZZ_CHECK(bytes.size() <= raw_fuzz::consumed(input, r->second).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size == 0) return 0;
  const ConstBytes input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: run<uint8_t>(input); break;
    case 1: run<uint32_t>(input); break;
    case 2: run<std::string>(input); break;
    case 3: run<std::optional<uint16_t>>(input); break;
    case 4: run<std::vector<uint8_t>>(input); break;
    default: run<raw::H256>(input); break;
  }
  return 0;
}
