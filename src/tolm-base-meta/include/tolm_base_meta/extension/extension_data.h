#pragma once
// The meta chain's extension value, carried by one transaction body kind and
// one event kind. Its only variant so far, Bytes (tag 0), is a byte string.

#include <cstdint>
#include <variant>
#include <vector>

#include "tolm_base_meta/codec.h"

namespace tolm_base_meta::extension {

struct ExtensionData {
  enum Kind : uint8_t { Bytes = 0 };
  using Value = std::variant<std::vector<uint8_t>>;
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  static HalvoResult<Decoded<ExtensionData>> raw_decode(ConstBytes buf);
  friend bool operator==(const ExtensionData&, const ExtensionData&) = default;
};

}  // namespace tolm_base_meta::extension
