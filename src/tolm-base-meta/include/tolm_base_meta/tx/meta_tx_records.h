#pragma once
// The small records inside meta transaction bodies, fields in wire order with
// no tag or length of their own. What the fields mean is the meta chain's;
// their names say only their types and places.

#include <cstdint>
#include <string>
#include <vector>

#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_base/objects/tx.h"
#include "tolm_base_meta/codec.h"

namespace tolm_base_meta::tx {

using tolm_base::CoinTokenId;
using tolm_base::ObjectId;

struct IdValue {
  ObjectId id;
  int64_t value = 0;
  HALVO_RAW_FIELDS(id, value)
  friend bool operator==(const IdValue&, const IdValue&) = default;
};

// The account is one whole UnionAccount object.
struct UnionAccountEntry {
  tolm_base::UnionAccount account;
  CoinTokenId coin;
  int64_t first = 0;
  int64_t second = 0;
  HALVO_RAW_FIELDS(account, coin, first, second)
  friend bool operator==(const UnionAccountEntry&, const UnionAccountEntry&) = default;
};

struct CoinEntry {
  CoinTokenId coin;
  int64_t first = 0;
  int64_t second = 0;
  ObjectId id;
  HALVO_RAW_FIELDS(coin, first, second, id)
  friend bool operator==(const CoinEntry&, const CoinEntry&) = default;
};

struct ByteWordPair {
  uint8_t byte = 0;
  uint32_t word = 0;
  HALVO_RAW_FIELDS(byte, word)
  friend bool operator==(const ByteWordPair&, const ByteWordPair&) = default;
};

struct CoinValue {
  CoinTokenId coin;
  uint64_t value = 0;
  HALVO_RAW_FIELDS(coin, value)
  friend bool operator==(const CoinValue&, const CoinValue&) = default;
};

// Also the payload of two NFT states.
struct NftCoinTerms {
  uint64_t first = 0;
  CoinTokenId coin;
  uint64_t second = 0;
  HALVO_RAW_FIELDS(first, coin, second)
  friend bool operator==(const NftCoinTerms&, const NftCoinTerms&) = default;
};

struct Entry15 {
  std::string text_1;
  std::string text_2;
  uint64_t value_1 = 0;
  uint64_t value_2 = 0;
  uint64_t value_3 = 0;
  std::string text_3;
  uint64_t value_4 = 0;
  uint32_t word_1 = 0;
  uint32_t word_2 = 0;
  uint32_t word_3 = 0;
  std::string text_4;
  HALVO_RAW_FIELDS(text_1, text_2, value_1, value_2, value_3, text_3, value_4, word_1, word_2, word_3, text_4)
  friend bool operator==(const Entry15&, const Entry15&) = default;
};

struct Entry23 {
  std::string text_1;
  int64_t value_1 = 0;
  std::string text_2;
  std::string text_3;
  uint8_t byte_1 = 0;
  int64_t value_2 = 0;
  std::string text_4;
  int64_t value_3 = 0;
  uint32_t word_1 = 0;
  uint32_t word_2 = 0;
  int64_t value_4 = 0;
  uint8_t byte_2 = 0;
  uint16_t half_1 = 0;
  uint32_t word_3 = 0;
  HALVO_RAW_FIELDS(text_1, value_1, text_2, text_3, byte_1, value_2, text_4, value_3, word_1, word_2, value_4, byte_2,
                   half_1, word_3)
  friend bool operator==(const Entry23&, const Entry23&) = default;
};

}  // namespace tolm_base_meta::tx
