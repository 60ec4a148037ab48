#pragma once
// The raw form shared by every fixed-length byte value (ids, hashes, unique
// ids): the bytes as they are, with the same short-buffer errors, logged
// under the value's own target.

#include <string>
#include <string_view>

#include "tolm_base/base/logged_error.h"
#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::base::fixed_bytes {

using base::error::logged_error;

// "not enough buffer for encode <type>, except=<n>, got=<m>" when short.
[[nodiscard]] HalvoResult<codec::raw::MutBytes> encode_fixed(codec::raw::ConstBytes bytes, codec::raw::MutBytes buf,
                                                            std::string_view type, std::string_view target);
// Fills out from the front of buf; "not enough buffer for decode ..." when short.
[[nodiscard]] HalvoResult<codec::raw::ConstBytes> decode_fixed(codec::raw::MutBytes out, codec::raw::ConstBytes buf,
                                                              std::string_view type, std::string_view target);

}  // namespace tolm_base::base::fixed_bytes
