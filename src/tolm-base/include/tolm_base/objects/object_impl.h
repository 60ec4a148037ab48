#pragma once
// Codecs of a desc's optional id and area fields. The desc's flags record
// whether each field is present, so these carry no presence byte: an absent
// field is simply not written.

#include <optional>

#include "tolm_base/objects/area.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_base::objects::object_impl {

inline constexpr std::string_view kObjectImplTarget = "tolm_base::objects::object_impl";

// Measuring or encoding an absent field is our own mistake; it is an
// ErrorState error rather than a stop of the process.
[[nodiscard]] HalvoResult<size_t> inner_raw_measure(const std::optional<ObjectId>& v);
[[nodiscard]] HalvoResult<codec::raw::MutBytes> inner_raw_encode(const std::optional<ObjectId>& v,
                                                                 codec::raw::MutBytes buf,
                                                                 codec::raw::Purpose p);
// Decodes the field and makes it present.
[[nodiscard]] HalvoResult<codec::raw::ConstBytes> inner_raw_decode(std::optional<ObjectId>& out,
                                                                   codec::raw::ConstBytes buf);

[[nodiscard]] HalvoResult<size_t> inner_raw_measure(const std::optional<Area>& v);
[[nodiscard]] HalvoResult<codec::raw::MutBytes> inner_raw_encode(const std::optional<Area>& v,
                                                                 codec::raw::MutBytes buf,
                                                                 codec::raw::Purpose p);
[[nodiscard]] HalvoResult<codec::raw::ConstBytes> inner_raw_decode(std::optional<Area>& out,
                                                                   codec::raw::ConstBytes buf);

}  // namespace tolm_base::objects::object_impl
