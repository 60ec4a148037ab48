#pragma once
// Packages decoded from fuzz input for the SN targets: the first command
// byte is folded into the SN family (0x20 to 0x25 stay as they are, 0x06
// means Exchange), later ones are taken as they come, each decoded after
// the ones before it as a box decodes them.
#include <cstdint>
#include <vector>

#include "yro_fuzz_util.h"

namespace yro_fuzz {

inline std::vector<DynamicPackage> sn_packages(const uint8_t* data, size_t size) {
  static constexpr uint8_t kFirst[8] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x00, 0x21};
  if (size == 0) return {};
  return decode_packages(data, size, kFirst[data[0] & 7]);
}

}  // namespace yro_fuzz
