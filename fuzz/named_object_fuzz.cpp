// Whole-object decoding of every kind, the way a peer's bytes or a device
// file reach it: the first input byte picks the kind, the rest is the
// object. Whatever decodes must re-encode to its measured length, decode
// back to the same object, and leave the input's tail as its rest.
#include <cstdint>
#include <vector>

#include "raw_fuzz_util.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/named_objects.h"

namespace {

namespace raw = tolm_base::codec::raw;

template <class Obj>
void run(raw::ConstBytes input) {
  auto d = Obj::raw_decode(input);
  if (!d) return;
  RAW_FUZZ_CHECK(d->second.size() <= input.size());
  RAW_FUZZ_CHECK(d->second.data() + d->second.size() == input.data() + input.size());
  // A desc decoded without the key its type always carries has no encoded
  // form; its encode fails instead.
  auto bytes = raw::to_vec(d->first);
  if (!bytes) return;
  auto n = d->first.raw_measure(std::nullopt);
  RAW_FUZZ_CHECK(n.ok() && *n == bytes->size());
  auto back = Obj::raw_decode(*bytes);
  RAW_FUZZ_CHECK(back.ok());
  RAW_FUZZ_CHECK(back->second.empty());
  RAW_FUZZ_CHECK(back->first == d->first);
  auto again = raw::to_vec(back->first);
  RAW_FUZZ_CHECK(again.ok() && *again == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size < 1) return 0;
  const raw::ConstBytes input(data + 1, size - 1);
  using namespace tolm_base;  // NOLINT(google-build-using-namespace)
  switch (data[0] % 16) {
    case 0: run<Device>(input); break;
    case 1: run<People>(input); break;
    case 2: run<SimpleGroup>(input); break;
    case 3: run<Org>(input); break;
    case 4: run<AppGroup>(input); break;
    case 5: run<UnionAccount>(input); break;
    case 6: run<File>(input); break;
    case 7: run<Dir>(input); break;
    case 8: run<Diff>(input); break;
    case 9: run<ProofOfService>(input); break;
    case 10: run<Contract>(input); break;
    case 11: run<TypelessCoreObject>(input); break;
    case 12: run<TypelessDECAppObject>(input); break;
    case 13: run<Tx>(input); break;
    case 14: run<Action>(input); break;
    default: run<ObjectMap>(input); break;
  }
  return 0;
}
