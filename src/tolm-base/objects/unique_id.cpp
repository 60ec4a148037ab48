/*
 * Gives a unique id its base58 text and its fixed-width byte form, leaving length checks and
 * copying to the shared fixed_bytes helpers.
 */
#include "tolm_base/objects/unique_id.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/fixed_bytes.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_base::objects::unique_id {

namespace raw = codec::raw;

std::string UniqueId::to_string() const { return base::text::base58_encode(bytes_); }

std::string UniqueId::debug_string() const { return "UniqueId: " + to_string(); }

// The purpose is ignored, so an id has the same bytes whatever it is encoded for.
HalvoResult<raw::MutBytes> UniqueId::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return base::fixed_bytes::encode_fixed(bytes_, buf, "UniqueId", kUniqueIdTarget);
}

HalvoResult<raw::Decoded<UniqueId>> UniqueId::raw_decode(raw::ConstBytes buf) {
  Bytes b{};
  HALVO_TRY(raw::ConstBytes rest, base::fixed_bytes::decode_fixed(b, buf, "UniqueId", kUniqueIdTarget));
  return raw::Decoded<UniqueId>{UniqueId(b), rest};
}

}  // namespace tolm_base::objects::unique_id
