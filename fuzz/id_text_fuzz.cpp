// Text parsers of ids, hashes and addresses: any text parses or fails with an
// error, and what parses prints to a text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_quiet_log.h"
#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/device.h"

using namespace tolm_base;

namespace {

template <class T>
void round_trip(std::string_view s) {
  auto r = T::from_str(s);
  if (!r) return;
  auto back = T::from_str(r->to_string());
  if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  std::string_view s(reinterpret_cast<const char*>(data), size);
  round_trip<ObjectId>(s);
  round_trip<ChunkId>(s);
  round_trip<HashValue>(s);
  round_trip<DeviceId>(s);
  round_trip<IpAddr>(s);
  round_trip<SocketAddr>(s);
  // base58 is one-to-one: a decodable text is the encoding of its bytes.
  auto b58 = base::text::base58_decode(s, 64);
  if (b58 && !b58->too_long && base::text::base58_encode(b58->bytes) != s) std::abort();
  return 0;
}
