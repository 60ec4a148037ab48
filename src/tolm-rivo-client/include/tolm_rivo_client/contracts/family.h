#pragma once
// What the four storage-guarantee objects share: their type codes, the empty
// body of challenges and proofs, and chunk-id lists in protobuf messages.

#include <cstdint>
#include <optional>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"
#include "tolm_rivo_client/protos/message_base.h"

namespace tolm_rivo_client {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::HashValue;
using tolm_base::ObjectId;
using tolm_base::objects::chunk::ChunkId;
namespace raw = tolm_base::codec::raw;

inline constexpr uint16_t kRivoContractObjType = 0x8001;
inline constexpr uint16_t kRivoContractStateObjType = 0x8002;
inline constexpr uint16_t kRivoChallengeObjType = 0x800B;
inline constexpr uint16_t kRivoProofObjType = 0x800C;

// The body content of challenges and proofs: nothing at all. Decoding takes
// no byte, so a body that announces content has it skipped by the body codec.
struct EmptyBodyContent {
  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return size_t{0}; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const { return buf; }
  static HalvoResult<raw::Decoded<EmptyBodyContent>> raw_decode(raw::ConstBytes buf) {
    return raw::Decoded<EmptyBodyContent>{EmptyBodyContent{}, buf};
  }
  friend bool operator==(const EmptyBodyContent&, const EmptyBodyContent&) = default;
};

// A chunk-id list travels as one 32-byte entry per id, in list order.
protos::ByteList chunk_entries(const std::vector<ChunkId>& ids);
// Each entry's first 32 bytes are its id and further bytes are ignored; a
// shorter entry ends the conversion with the chunk id decoder's OutOfLimit.
[[nodiscard]] HalvoResult<std::vector<ChunkId>> chunk_ids_from_entries(const protos::ByteList& entries);

// Ids carried as bytes fields: the first 32 bytes, further bytes ignored; a
// shorter field fails with the id decoder's OutOfLimit.
[[nodiscard]] HalvoResult<ObjectId> object_id_from_field(raw::ConstBytes bytes);
// A hash carried whole: exactly 32 bytes, else InvalidData.
[[nodiscard]] HalvoResult<HashValue> exact_hash_from_field(raw::ConstBytes bytes);

inline protos::Bytes id_field(const ObjectId& id) { return id.to_vec(); }
inline protos::Bytes hash_field(const HashValue& h) { return {h.as_array().begin(), h.as_array().end()}; }

}  // namespace tolm_rivo_client
