/*
 * Builds view requests against the current block, writes them as hexadecimal text and reads the
 * hexadecimal answer back. The first byte of an answer is a flag: 0 is followed by a ViewResponse,
 * 1 by a two-byte error code.
 */
#include "tolm_base_meta/view/view.h"

#include "tolm_base/base/text_codec.h"

namespace tolm_base_meta::view {

ViewRequest ViewRequest::name_lookup(std::string name) {
  return {ViewBlockSelector::current(), ViewMethod::of<ViewMethod::NameLookup>(NameLookupArgs{std::move(name)})};
}

ViewRequest ViewRequest::raw_data(const ObjectId& id) {
  return {ViewBlockSelector::current(), ViewMethod::of<ViewMethod::RawData>(IdArgs{id})};
}

HalvoResult<std::string> ViewRequest::to_hex() const {
  HALVO_TRY(auto bytes, raw::to_vec(*this));
  return tolm_base::base::text::hex_encode(bytes);
}

TOLM_META_DEFINE_ENUM_DECODE(BalanceResult)

TOLM_META_DEFINE_ENUM_DECODE(ViewResponse)

HalvoResult<ViewAnswer> ViewResponse::from_hex(std::string_view text, std::vector<uint8_t>& buf) {
  tolm_base::base::text::HexError hex_error;
  auto bytes = tolm_base::base::text::hex_decode(text, &hex_error);
  // Text that is not hexadecimal returns here, before buf is replaced.
  if (!bytes) return HalvoError::from_hex(hex_error.message());
  // The spans decoded below point into buf, so it has to be filled first.
  buf = std::move(*bytes);
  HALVO_TRY(auto flag, raw::decode<uint8_t>(buf));
  switch (flag.first) {
    case 0: {
      HALVO_TRY(auto r, raw_decode(flag.second));
      // Bytes left over in r.second are dropped without an error.
      return ViewAnswer{std::move(r.first)};
    }
    case 1: {
      HALVO_TRY(auto code, raw::decode<uint16_t>(flag.second));
      return ViewAnswer{code.first};
    }
    default:
      return HalvoError(HalvoErrorCode::NotSupport, "NotSupport");
  }
}

}  // namespace tolm_base_meta::view
