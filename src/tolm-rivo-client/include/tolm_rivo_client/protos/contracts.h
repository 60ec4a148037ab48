#pragma once
// The messages of the storage-guarantee service's `contracts` file: the
// contract desc and body, and the states of a contract.
//
// Descs are hashed into object ids, so the bytes are fixed: a message writes
// its plain, repeated and message fields in declaration order, then each
// oneof's selected member, then its optional fields, then the unknown fields
// it kept. A plain field is written only when it is not at its default; an
// optional field and a selected oneof member are written whatever they hold.
//
// Reading: the last value of a singular field wins, a nested message is read
// afresh and never merged into an earlier one, a known field met with another
// wire type fails, unknown numbers are kept and groups skipped. A plain enum
// field met with a number it does not define keeps its value and the number
// is kept as an unknown varint.

#include <variant>

#include "tolm_rivo_client/protos/message_base.h"

namespace tolm_rivo_client::protos {

struct CacheStorage {
  std::optional<std::string> pub_http;  // 1, optional
  bool pub_tolm = false;                // 2
  TOLM_RIVO_MESSAGE_OPS(CacheStorage);
};

struct BackupStorage {
  uint32_t reserved = 0;  // 1
  TOLM_RIVO_MESSAGE_OPS(BackupStorage);
};

// ImmutableDataSource, ReserveState and RivoChunkList: one repeated bytes
// field of raw chunk ids. The tag only names the message in errors.
template <class Tag>
struct ChunksMessage {
  ByteList chunks;  // 1, repeated
  TOLM_RIVO_MESSAGE_OPS(ChunksMessage);
};
struct ImmutableDataSourceTag {
  static constexpr std::string_view kName = "ImmutableDataSource";
};
struct ReserveStateTag {
  static constexpr std::string_view kName = "ReserveState";
};
struct RivoChunkListTag {
  static constexpr std::string_view kName = "RivoChunkList";
};
using ImmutableDataSource = ChunksMessage<ImmutableDataSourceTag>;
using ReserveState = ChunksMessage<ReserveStateTag>;
using RivoChunkList = ChunksMessage<RivoChunkListTag>;

enum class StorageType : int32_t { Cache = 0, Backup = 1 };
using StorageMember = std::variant<std::monostate, CacheStorage, BackupStorage>;  // oneof storage: 5, 6

struct ContractDesc {
  enum class DataSourceType : int32_t { Immutable = 0, Mutable = 1 };

  DataSourceType data_source_type = DataSourceType::Immutable;             // 1
  std::variant<std::monostate, ImmutableDataSource, uint64_t> data_source;  // oneof: 2, 3
  StorageType storage_type = StorageType::Cache;                            // 4
  StorageMember storage;                                                    // oneof: 5, 6
  Bytes revev;                                                              // 7
  uint64_t start_at = 0;                                                    // 8
  uint64_t end_at = 0;                                                      // 9
  Bytes witness;                                                            // 10
  std::optional<Bytes> witness_dec_id;                                      // 11, optional
  std::optional<Bytes> body_hash;                                           // 12, optional
  TOLM_RIVO_MESSAGE_OPS(ContractDesc);
};

// RivoContractBody and RivoContractStateBody.
template <class Tag>
struct ExtraChunksBody {
  std::optional<RivoChunkList> extra_chunks;  // 1, optional
  TOLM_RIVO_MESSAGE_OPS(ExtraChunksBody);
};
struct RivoContractBodyTag {
  static constexpr std::string_view kName = "RivoContractBody";
};
struct RivoContractStateBodyTag {
  static constexpr std::string_view kName = "RivoContractStateBody";
};
using RivoContractBody = ExtraChunksBody<RivoContractBodyTag>;
using RivoContractStateBody = ExtraChunksBody<RivoContractStateBodyTag>;

struct DataSourceChangedState {
  ByteList chunks;                           // 1, repeated
  std::optional<Bytes> data_source_stub;     // 2, optional
  std::optional<StorageType> storage_type;   // 4, optional; closed: other numbers fail
  StorageMember storage;                     // oneof: 5, 6
  std::optional<Bytes> witness;              // 7, optional
  std::optional<Bytes> prev_change;          // 8, optional
  std::optional<Bytes> stored_hash;          // 9, optional
  TOLM_RIVO_MESSAGE_OPS(DataSourceChangedState);
};

struct ContractState {
  enum class ContractStateType : int32_t {
    Initial = 0,
    Reserve = 1,
    DataSourceChanged = 2,
    DataSourceSyncing = 3,
    DataSourceStored = 4,
    ContractExecuted = 5,
    ContractBroken = 6,
  };

  ContractStateType state_type = ContractStateType::Initial;                // 1
  std::variant<std::monostate, ReserveState, DataSourceChangedState> state;  // oneof: 2, 3
  TOLM_RIVO_MESSAGE_OPS(ContractState);
};

struct ContractStateDesc {
  Bytes contract;                       // 1
  std::optional<ContractState> state;   // 2, message
  std::optional<Bytes> body_hash;       // 3, optional
  TOLM_RIVO_MESSAGE_OPS(ContractStateDesc);
};

}  // namespace tolm_rivo_client::protos
