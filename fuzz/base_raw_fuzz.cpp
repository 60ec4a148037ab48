// Raw decoders of the fixed-size base values: the first byte picks the type.
// Any input decodes or fails with an error; a decoded value re-encodes to the
// bytes it came from (Endpoint: to a form that decodes to the same value).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_quiet_log.h"
#include "tolm_base/base/endpoint.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/device.h"

using namespace tolm_base;
namespace raw = tolm_base::codec::raw;

namespace {

template <class T>
void exact(raw::ConstBytes in) {
  auto d = raw::decode<T>(in);
  if (!d) return;
  size_t used = in.size() - d->second.size();
  auto bytes = raw::to_vec(d->first);
  if (!bytes || bytes->size() != used || std::memcmp(bytes->data(), in.data(), used) != 0) std::abort();
}

void endpoint(raw::ConstBytes in) {
  auto d = raw::decode<Endpoint>(in);
  if (!d) return;
  auto bytes = raw::to_vec(d->first);
  if (!bytes) std::abort();
  auto back = raw::decode<Endpoint>(*bytes);
  if (!back || !(back->first == d->first) || back->first.area() != d->first.area() || !back->second.empty()) {
    std::abort();
  }
  (void)d->first.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: exact<ObjectId>(in); break;
    case 1: exact<ChunkId>(in); break;
    case 2: exact<HashValue>(in); break;
    case 3: exact<Area>(in); break;
    case 4: exact<DeviceDescContent>(in); break;
    case 5: exact<DeviceId>(in); break;
    case 6: exact<IpAddr>(in); break;
    default: endpoint(in); break;
  }
  return 0;
}
