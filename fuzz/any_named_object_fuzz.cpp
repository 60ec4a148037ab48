// AnyNamedObject::raw_decode over arbitrary bytes: fails cleanly, or gives
// an object whose accessors all answer and whose encoding is a fixed point
// that decodes back equal. A desc decoded without the key its type requires
// has no encoding; that is the one failure allowed on the way back.
#include <cstdint>
#include <cstdlib>

#include "fuzz_quiet_log.h"
#include "tolm_base/objects/any_named_object.h"

namespace {

using tolm_base::AnyNamedObject;
namespace raw = tolm_base::codec::raw;

void touch_accessors(const AnyNamedObject& o) {
  (void)o.calculate_id();
  (void)o.obj_type_code();
  (void)o.dec_id();
  (void)o.owner();
  (void)o.author();
  (void)o.public_key();
  (void)o.expired_time();
  (void)o.ood_list();
  (void)o.ood_work_mode();
  (void)o.signs();
  (void)o.desc_hash();
  (void)o.body_hash();
  (void)o.update_time();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  auto first = AnyNamedObject::raw_decode(raw::ConstBytes(data, size));
  if (!first) return 0;
  if (first->second.size() > size) std::abort();
  touch_accessors(first->first);
  auto bytes = first->first.to_vec();
  if (!bytes) {
    if (bytes.error().code() != tolm_base::HalvoErrorCode::InvalidFormat) std::abort();
    return 0;
  }
  auto back = AnyNamedObject::raw_decode(*bytes);
  if (!back || !back->second.empty() || back->first.kind() != first->first.kind()) std::abort();
  auto again = back->first.to_vec();
  if (!again || *again != *bytes) std::abort();
  return 0;
}
