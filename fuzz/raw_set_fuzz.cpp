// Set decoder: any input decodes or fails cleanly; a decoded set equals the
// distinct elements of the same input read as a vector, and re-encodes in
// ascending order to a stable form.
#include "raw_fuzz_util.h"

#include <cstdint>
#include <set>
#include <vector>

using raw_fuzz::raw::ConstBytes;
namespace raw = raw_fuzz::raw;

namespace {

template <class T>
void run(ConstBytes input) {
  auto s = raw::decode<std::set<T>>(input);
  auto v = raw::decode<std::vector<T>>(input);
  // Wherever the vector reads the elements, the set reads the same ones.
  if (v) {
    RAW_FUZZ_CHECK(s.ok());
    RAW_FUZZ_CHECK(s->first == std::set<T>(v->first.begin(), v->first.end()));
    RAW_FUZZ_CHECK(s->second.size() == v->second.size());
  }
  if (!s) return;
  const auto bytes = raw_fuzz::reencode_stable(s->first);
  RAW_FUZZ_CHECK(bytes.size() <= raw_fuzz::consumed(input, s->second).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size == 0) return 0;
  const ConstBytes input(data + 1, size - 1);
  if (data[0] & 1) {
    run<raw::H256>(input);
  } else {
    run<uint16_t>(input);
  }
  return 0;
}
