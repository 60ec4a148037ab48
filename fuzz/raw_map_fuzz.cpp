// Map decoders: text keys into a hash map and into an ordered map must agree
// on every input (same failure, or same entries and the same rest), and both
// re-encode to the same ascending-key bytes. The first byte picks text keys
// or u16 keys with 32-byte values.
#include "raw_fuzz_util.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

using raw_fuzz::raw::ConstBytes;
namespace raw = raw_fuzz::raw;

namespace {

void run_text(ConstBytes input) {
  auto hashed = raw::decode<std::unordered_map<std::string, uint32_t>>(input);
  auto ordered = raw::decode<std::map<std::string, uint32_t>>(input);
  RAW_FUZZ_CHECK(hashed.ok() == ordered.ok());
  if (!hashed) {
    RAW_FUZZ_CHECK(hashed.error().code() == ordered.error().code());
    RAW_FUZZ_CHECK(hashed.error().msg() == ordered.error().msg());
    return;
  }
  RAW_FUZZ_CHECK(hashed->second.size() == ordered->second.size());
  RAW_FUZZ_CHECK(hashed->first.size() == ordered->first.size());
  for (const auto& [k, v] : ordered->first) {
    auto it = hashed->first.find(k);
    RAW_FUZZ_CHECK(it != hashed->first.end() && it->second == v);
  }
  const auto a = raw_fuzz::reencode_stable(hashed->first);
  const auto b = raw_fuzz::reencode_stable(ordered->first);
  RAW_FUZZ_CHECK(a == b);
}

void run_hub(ConstBytes input) {
  auto r = raw::decode<std::map<uint16_t, raw::H256>>(input);
  if (!r) return;
  (void)raw_fuzz::reencode_stable(r->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size == 0) return 0;
  const ConstBytes input(data + 1, size - 1);
  if (data[0] & 1) {
    run_hub(input);
  } else {
    run_text(input);
  }
  return 0;
}
