#pragma once
// The per-contract records of the miner: the contract object type with its
// chain order data as witness, the contract's status and bookkeeping (kept by
// the store in `contract_meta`, so the types live with the store), and the
// contract's meta value, whose encoding is hashed into the contract's merkle
// tree. The store traits here let the store keep the storage-guarantee
// objects whole; include this header wherever the store reads or writes them.

#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_rivo_client/contracts/objects.h"
#include "zel_revev/mysql_store/store_connection.h"
#include "zel_rivo_revev/zel/zel_contract_data.h"

namespace zel_rivo_revev::contract_store {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kContractStoreTarget = "zel_rivo_revev::contract_store";

using RivoContract = tolm_rivo_client::RivoContractObject<zel::ZELContractData>;
using tolm_rivo_client::RivoChallengeObject;
using tolm_rivo_client::RivoContractStateObject;

using zel_revev::mysql_store::ContractInfo;
using zel_revev::mysql_store::ContractStatus;
using zel_revev::mysql_store::contract_status_to_integer;
using zel_revev::mysql_store::contract_status_try_from;
using zel_revev::mysql_store::debug_name;

// The two byte strings of a contract's meta value.
struct ContractStoreMessage {
  std::vector<uint8_t> contract;  // field 1: the contract object's raw encoding
  std::vector<uint8_t> states;    // field 2: the raw-codec vector of state objects
};

struct ContractStoreValue {
  RivoContract contract;
  std::vector<RivoContractStateObject> states;  // newest first

  HalvoResult<ContractStoreMessage> to_message() const;
  HalvoResult<size_t> raw_measure(raw::Purpose = std::nullopt) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose = std::nullopt) const;
};

template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

// The contract meta, the bytes whose pieces lead the contract's merkle
// tree: the contract and its chain of data-source states from `newest` down
// to the first, encoded as a ContractStoreValue. The sync builds it over the
// syncing state; the chain challenge answer rebuilds it over the stored
// state to answer the meta leaves. None when a state of the chain is not
// stored; InvalidData for a state of the chain that is no data source change.
Task<std::optional<std::vector<uint8_t>>> contract_meta_bytes(zel_revev::mysql_store::StoreConnection& conn,
                                                              const RivoContract& contract,
                                                              RivoContractStateObject newest);

}  // namespace zel_rivo_revev::contract_store

namespace zel_revev::mysql_store {

// The storage-guarantee objects: ids computed from their descs, whole raw
// encodings.
template <class Derived>
struct RivoStoredObjectTraits {
  static HalvoResult<ObjectId> id(const Derived& v) { return v.id(); }
  static HalvoResult<std::vector<uint8_t>> encode(const Derived& v) { return v.to_vec(); }
  static HalvoResult<Derived> decode(tolm_base::codec::raw::ConstBytes b) {
    HALVO_TRY(auto d, Derived::raw_decode(b));
    return std::move(d.first);
  }
};
template <>
struct StoredObjectTraits<zel_rivo_revev::contract_store::RivoContract>
    : RivoStoredObjectTraits<zel_rivo_revev::contract_store::RivoContract> {};
template <>
struct StoredObjectTraits<tolm_rivo_client::RivoContractStateObject>
    : RivoStoredObjectTraits<tolm_rivo_client::RivoContractStateObject> {};
template <>
struct StoredObjectTraits<tolm_rivo_client::RivoChallengeObject>
    : RivoStoredObjectTraits<tolm_rivo_client::RivoChallengeObject> {};
template <>
struct ContractOrderTraits<zel_rivo_revev::contract_store::RivoContract> {
  static HalvoResult<std::string> order_id(const zel_rivo_revev::contract_store::RivoContract& v) {
    return v.desc.desc_content.witness.order_id;
  }
};

}  // namespace zel_revev::mysql_store
