// Name-record decoders, as the meta-chain client reads them: a NameInfo or a
// name text, each with its status. What decodes re-encodes to bytes that
// decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "fuzz_quiet_log.h"
#include "tolm_base/base/name.h"

namespace raw = tolm_base::codec::raw;
namespace name = tolm_base::base::name;

namespace {

template <class T>
void round_trip(raw::ConstBytes in) {
  auto d = raw::decode<T>(in);
  if (!d) return;
  auto bytes = raw::to_vec(d->first);
  if (!bytes) std::abort();
  auto back = raw::decode<T>(*bytes);
  if (!back || !(back->first == d->first) || !back->second.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  raw::ConstBytes in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: round_trip<std::pair<name::NameInfo, name::NameStatus>>(in); break;
    case 1: round_trip<std::pair<std::string, name::NameStatus>>(in); break;
    default: round_trip<name::NameLink>(in); break;
  }
  return 0;
}
