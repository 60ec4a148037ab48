// Body decoding the way the whole-object decoder calls it, for a content of
// each kind picked by the first input byte. Whatever decodes must encode,
// decode back to the same body, and hash over exactly the encoded bytes; a
// typeless body without ext block or unassigned flag bits, its length in the
// shortest form, re-encodes to the very bytes it was read from.
#include <algorithm>
#include <type_traits>

#include "tolm_base_testing/body_test_support.h"
#include "fuzz_quiet_log.h"
#include "raw_fuzz_util.h"
#include "tolm_base/objects/device_content.h"
#include "tolm_base/objects/dir.h"
#include "tolm_base/objects/file.h"
#include "tolm_base/objects/group.h"
#include "tolm_base/objects/proof_of_service.h"

namespace {

namespace bt = tolm_base::objects::body_test;
using tolm_base::NamedObjectContext;
using tolm_base::ObjectMutBody;
using tolm_base::ObjectTypeNumber;
using raw_fuzz::raw::ConstBytes;

template <class Body>
void run(ConstBytes input) {
  const NamedObjectContext ctx(Body::kObjType, 0);
  auto r = Body::raw_decode_with_context(input, ctx);
  if (!r) return;
  const ConstBytes rest = r->second;
  RAW_FUZZ_CHECK(rest.size() <= input.size());
  RAW_FUZZ_CHECK(rest.data() + rest.size() == input.data() + input.size());

  NamedObjectContext enc(Body::kObjType, 0);
  auto n = r->first.raw_measure_with_context(enc, std::nullopt);
  RAW_FUZZ_CHECK(n.ok());
  std::vector<uint8_t> bytes(*n, 0xEE);
  auto left = r->first.raw_encode_with_context(bytes, enc, std::nullopt);
  RAW_FUZZ_CHECK(left.ok() && left->empty());

  auto back = Body::raw_decode_with_context(bytes, ctx);
  RAW_FUZZ_CHECK(back.ok() && back->second.empty());
  RAW_FUZZ_CHECK(back->first == r->first);
  auto hashed = r->first.raw_hash_encode();
  RAW_FUZZ_CHECK(hashed.ok() && *hashed == bytes);

  if constexpr (std::is_same_v<typename Body::ContentType, tolm_base::TypelessObjectBodyContent>) {
    // The length prefix may come in a longer form than needed; it is
    // written back in the shortest.
    const ConstBytes read = raw_fuzz::consumed(input, rest);
    const size_t at = 1 + ((input[0] & 0x01) ? 32 : 0) + 8 + 2;
    auto len = raw_fuzz::raw::decode_usize(read.subspan(at));
    const bool shortest = len.ok() && read.size() - at - len->second.size() == raw_fuzz::raw::usize_width(len->first);
    if ((input[0] & ~0x03) == 0 && shortest) {
      RAW_FUZZ_CHECK(std::equal(read.begin(), read.end(), bytes.begin(), bytes.end()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  const ConstBytes input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: run<ObjectMutBody<tolm_base::AppGroupBodyContent, ObjectTypeNumber<5>>>(input); break;
    case 1: run<ObjectMutBody<tolm_base::DeviceBodyContent, ObjectTypeNumber<1>>>(input); break;
    case 2: run<ObjectMutBody<tolm_base::ProofOfServiceBodyContent, ObjectTypeNumber<11>>>(input); break;
    case 3: run<ObjectMutBody<tolm_base::FileBodyContent, ObjectTypeNumber<8>>>(input); break;
    case 4: run<ObjectMutBody<tolm_base::DirBodyContent, ObjectTypeNumber<9>>>(input); break;
    default: run<ObjectMutBody<tolm_base::TypelessObjectBodyContent, bt::Typeless>>(input); break;
  }
  return 0;
}
