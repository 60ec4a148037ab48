#pragma once
// Body content types for the body codec's tests and fuzz target. The real
// contents live with their objects; these stand in for one kept outside
// this component (a meta-chain's read-only list) and for contents that
// misbehave on purpose.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tolm_base_testing/desc_test_support.h"
#include "tolm_base/objects/object_mut_body.h"
#include "tolm_base/objects/object_typeless.h"

namespace tolm_base::objects::body_test {

namespace raw = codec::raw;
using desc_test::hex;

// A content that is its bytes and takes every byte it is given.
template <uint8_t Format = 0>
struct BytesContent {
  std::vector<uint8_t> data;

  static constexpr uint8_t kFormat = Format;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return data.size(); }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    if (buf.size() < data.size()) return raw::not_enough_buffer("BytesContent");
    std::copy(data.begin(), data.end(), buf.begin());
    return buf.subspan(data.size());
  }
  static HalvoResult<raw::Decoded<BytesContent>> raw_decode(raw::ConstBytes buf) {
    return raw::Decoded<BytesContent>{BytesContent{{buf.begin(), buf.end()}}, buf.subspan(buf.size())};
  }
  std::string debug_string() const { return fmt::format("BytesContent {{ data: {} }}", data.size()); }
  friend bool operator==(const BytesContent&, const BytesContent&) = default;
};

// Measures `size` and writes `written` bytes of 0xAB: a content whose
// encoder disagrees with its measure.
struct ShortWriter {
  size_t size = 0;
  size_t written = 0;

  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    std::fill_n(buf.begin(), written, uint8_t{0xAB});
    return buf.subspan(written);
  }
  static HalvoResult<raw::Decoded<ShortWriter>> raw_decode(raw::ConstBytes buf) {
    return raw::Decoded<ShortWriter>{ShortWriter{}, buf};
  }
  friend bool operator==(const ShortWriter&, const ShortWriter&) = default;
};

// A content that cannot be measured or written.
struct Unconvertible {
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const {
    return HalvoError(HalvoErrorCode::InvalidFormat, "no message for this content");
  }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes, raw::Purpose) const {
    return HalvoError(HalvoErrorCode::InvalidFormat, "no message for this content");
  }
  static HalvoResult<raw::Decoded<Unconvertible>> raw_decode(raw::ConstBytes) {
    return HalvoError(HalvoErrorCode::InvalidFormat, "no message for this content");
  }
};

// A meta-chain content that is read only: a counted list, so an empty
// content span fails.
struct CountedListStandIn {
  std::vector<uint8_t> items;
  static HalvoResult<raw::Decoded<CountedListStandIn>> raw_decode(raw::ConstBytes buf) {
    HALVO_TRY(auto d, raw::decode<std::vector<uint8_t>>(buf));
    return raw::Decoded<CountedListStandIn>{CountedListStandIn{std::move(d.first)}, d.second};
  }
  friend bool operator==(const CountedListStandIn&, const CountedListStandIn&) = default;
};

using Typeless = object::ObjectTypeNumber<0>;

}  // namespace tolm_base::objects::body_test
