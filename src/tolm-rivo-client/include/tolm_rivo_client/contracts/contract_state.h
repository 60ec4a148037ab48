#pragma once
// The contract state object's contents: which contract, which of its seven
// kinds of state (two carry a chunk list), an optional body hash; and the
// body, which may carry the chunk list when it is too long for the desc.

#include "tolm_rivo_client/contracts/contract.h"

namespace tolm_rivo_client {

struct ReserveState {
  std::vector<ChunkId> chunks;
  std::string debug_string() const { return debug::StructText("ReserveState").field("chunks", chunks).done(); }
  friend bool operator==(const ReserveState&, const ReserveState&) = default;
};

struct RivoDataSourceChangedState {
  std::vector<ChunkId> chunks;
  std::optional<RivoContractStorage> storage;
  std::optional<std::vector<uint8_t>> witness;
  std::optional<ObjectId> prev_change;
  std::optional<HashValue> stored_hash;
  std::string debug_string() const;
  friend bool operator==(const RivoDataSourceChangedState&, const RivoDataSourceChangedState&) = default;
};

// One of seven kinds; the variant's index is the kind's wire number.
struct RivoContractState {
  struct Initial {
    friend bool operator==(const Initial&, const Initial&) = default;
  };
  struct DataSourceSyncing {
    friend bool operator==(const DataSourceSyncing&, const DataSourceSyncing&) = default;
  };
  struct DataSourceStored {
    friend bool operator==(const DataSourceStored&, const DataSourceStored&) = default;
  };
  struct ContractExecuted {
    friend bool operator==(const ContractExecuted&, const ContractExecuted&) = default;
  };
  struct ContractBroken {
    friend bool operator==(const ContractBroken&, const ContractBroken&) = default;
  };
  using Value = std::variant<Initial, ReserveState, RivoDataSourceChangedState, DataSourceSyncing, DataSourceStored,
                             ContractExecuted, ContractBroken>;

  Value value;

  uint32_t wire_number() const { return static_cast<uint32_t>(value.index()); }
  // The chunk list of Reserve and DataSourceChanged, else null.
  const std::vector<ChunkId>* chunks() const;
  std::vector<ChunkId>* chunks();
  // "Initial", or "Reserve(ReserveState { chunks: [...] })".
  std::string debug_string() const;
  friend bool operator==(const RivoContractState&, const RivoContractState&) = default;
};

struct RivoContractStateDesc {
  ObjectId contract;
  RivoContractState state;
  std::optional<HashValue> body_hash;

  static constexpr uint16_t obj_type() { return kRivoContractStateObjType; }
  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<RivoContractStateDesc>> raw_decode(raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const RivoContractStateDesc&, const RivoContractStateDesc&) = default;
};

using RivoContractStateBodyContent = RivoExtraChunksBodyContent<kRivoContractStateObjType>;

}  // namespace tolm_rivo_client
