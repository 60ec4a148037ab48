#pragma once
// The payloads of the contract kinds of meta transaction bodies (tags 25 to
// 27): a value and the contract's bytes, with a 32-byte array or an id.

#include <cstdint>
#include <vector>

#include "tolm_base/objects/object_id.h"
#include "tolm_base_meta/codec.h"

namespace tolm_base_meta::contract {

struct ContractBytes {
  uint64_t value = 0;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(value, data)
  friend bool operator==(const ContractBytes&, const ContractBytes&) = default;
};

struct ContractBytesWithArray {
  uint64_t value = 0;
  std::vector<uint8_t> data;
  GenericArray array;
  HALVO_RAW_FIELDS(value, data, array)
  friend bool operator==(const ContractBytesWithArray&, const ContractBytesWithArray&) = default;
};

struct ContractBytesForId {
  tolm_base::ObjectId id;
  uint64_t value = 0;
  std::vector<uint8_t> data;
  HALVO_RAW_FIELDS(id, value, data)
  friend bool operator==(const ContractBytesForId&, const ContractBytesForId&) = default;
};

}  // namespace tolm_base_meta::contract
