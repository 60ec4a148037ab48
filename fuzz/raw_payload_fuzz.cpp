// Byte payload read in one block: any input decodes or fails cleanly, it
// agrees with the element-wise byte-vector decoder wherever that one
// succeeds, and a payload re-encodes to a stable form.
#include "raw_fuzz_util.h"

#include <vector>

using raw_fuzz::raw::ConstBytes;
namespace raw = raw_fuzz::raw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  const ConstBytes input(data, size);
  auto block = raw::decode_payload(input);
  auto elems = raw::decode<std::vector<uint8_t>>(input);
  if (elems) {
    RAW_FUZZ_CHECK(block.ok());
    RAW_FUZZ_CHECK(block->first == elems->first);
    RAW_FUZZ_CHECK(block->second.size() == elems->second.size());
  }
  if (!block) {
    RAW_FUZZ_CHECK(block.error().code() == tolm_base::HalvoErrorCode::OutOfLimit);
    return 0;
  }
  RAW_FUZZ_CHECK(block->second.size() <= input.size());
  const raw::BytePayload payload(block->first);
  const auto bytes = raw_fuzz::reencode_stable(payload);
  // Same wire bytes as the byte vector with the same content.
  RAW_FUZZ_CHECK(raw_fuzz::reencode_stable(block->first) == bytes);
  return 0;
}
