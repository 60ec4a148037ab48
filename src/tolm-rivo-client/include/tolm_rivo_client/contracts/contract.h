#pragma once
// The contract object's contents: its desc (what data, what storage, which
// miner, how long, and the witness tying it to an order off the object
// network) and its body (an optional extra chunk list). The desc content is
// generic over its witness type, which brings its own raw codec and debug
// text; the desc carries the witness as its raw bytes.

#include <string>
#include <variant>

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_rivo_client/contracts/debug_text.h"
#include "tolm_rivo_client/contracts/family.h"
#include "tolm_rivo_client/protos/contracts.h"

namespace tolm_rivo_client {

struct RivoCacheStorage {
  std::optional<std::string> pub_http;
  bool pub_tolm = false;
  std::string debug_string() const {
    return debug::StructText("RivoCacheStorage").field("pub_http", pub_http).field("pub_tolm", pub_tolm).done();
  }
  friend bool operator==(const RivoCacheStorage&, const RivoCacheStorage&) = default;
};

// Always 0 in what the system builds or decodes.
struct RivoBackupStorage {
  uint32_t _reserved = 0;
  std::string debug_string() const { return debug::StructText("RivoBackupStorage").field("_reserved", _reserved).done(); }
  friend bool operator==(const RivoBackupStorage&, const RivoBackupStorage&) = default;
};

using RivoContractStorage = std::variant<RivoCacheStorage, RivoBackupStorage>;
std::string storage_debug_text(const RivoContractStorage& s);

// The contracted data: a fixed chunk list, or a number naming mutable data.
struct RivoImmutableDataSource {
  std::vector<ChunkId> chunks;
  friend bool operator==(const RivoImmutableDataSource&, const RivoImmutableDataSource&) = default;
};
struct RivoMutableDataSource {
  uint64_t value = 0;
  friend bool operator==(const RivoMutableDataSource&, const RivoMutableDataSource&) = default;
};
using RivoDataSource = std::variant<RivoImmutableDataSource, RivoMutableDataSource>;
std::string data_source_debug_text(const RivoDataSource& s);

// The witness-free parts of a contract desc and their conversion, shared by
// every witness type.
struct RivoContractDescParts {
  RivoDataSource data_source;
  RivoContractStorage storage;
  ObjectId revev;
  uint64_t start_at = 0;
  uint64_t end_at = 0;
  std::optional<ObjectId> witness_dec_id;
  std::optional<HashValue> body_hash;
  friend bool operator==(const RivoContractDescParts&, const RivoContractDescParts&) = default;
};

namespace contract_detail {
protos::ContractDesc to_message(const RivoContractDescParts& parts, protos::Bytes witness);
// Conversion steps 1 to 4 (data source, storage, revev, times) ...
[[nodiscard]] HalvoResult<void> read_head(protos::ContractDesc& m, RivoContractDescParts& out);
// ... and 6 to 7 (witness_dec_id, body_hash); the witness comes between.
[[nodiscard]] HalvoResult<void> read_tail(protos::ContractDesc& m, RivoContractDescParts& out);
// The storage of a contract or a changed data source in message form.
void storage_to_message(const RivoContractStorage& s, protos::StorageType& type, protos::StorageMember& member);
// The enum names the member; a member that does not match it is ignored.
RivoContractStorage storage_from_message(protos::StorageType type, protos::StorageMember& member);
}  // namespace contract_detail

template <class Witness>
struct RivoContractDesc : RivoContractDescParts {
  Witness witness{};

  static constexpr uint16_t obj_type() { return kRivoContractObjType; }
  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 1;

  HalvoResult<size_t> raw_measure(raw::Purpose) const {
    return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoContractDesc>::raw_measure(*this);
  }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const {
    return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoContractDesc>::raw_encode(*this, buf);
  }
  static HalvoResult<raw::Decoded<RivoContractDesc>> raw_decode(raw::ConstBytes buf) {
    return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoContractDesc>::raw_decode(buf);
  }

  // The eight fields in order, the witness in its own debug form.
  std::string debug_string() const {
    return debug::StructText("RivoContractDesc")
        .field("data_source", Raw{data_source_debug_text(data_source)})
        .field("storage", Raw{storage_debug_text(storage)})
        .field("revev", revev)
        .field("start_at", start_at)
        .field("end_at", end_at)
        .field("witness_dec_id", witness_dec_id)
        .field("witness", witness)
        .field("body_hash", body_hash)
        .done();
  }

  friend bool operator==(const RivoContractDesc&, const RivoContractDesc&) = default;

 private:
  struct Raw {
    std::string s;
    std::string debug_string() const { return s; }
  };
};

// Absent and present-but-empty lists are different values and travel
// differently.
template <uint16_t ObjType>
struct RivoExtraChunksBodyContent {
  std::optional<std::vector<ChunkId>> extra_chunks;

  static constexpr uint8_t kVersion = 0;
  static constexpr uint8_t kFormat = 0;
  HalvoResult<size_t> raw_measure(raw::Purpose) const;
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose) const;
  static HalvoResult<raw::Decoded<RivoExtraChunksBodyContent>> raw_decode(raw::ConstBytes buf);
  friend bool operator==(const RivoExtraChunksBodyContent&, const RivoExtraChunksBodyContent&) = default;
};
using RivoContractBodyContent = RivoExtraChunksBodyContent<kRivoContractObjType>;

}  // namespace tolm_rivo_client

namespace tolm_base::codec::protobuf {

template <class Witness>
struct ProtobufTransform<tolm_rivo_client::RivoContractDesc<Witness>> {
  using Content = tolm_rivo_client::RivoContractDesc<Witness>;
  using Message = tolm_rivo_client::protos::ContractDesc;

  static HalvoResult<Message> transform(const Content& c) {
    HALVO_TRY(auto witness, raw::to_vec(c.witness));
    return tolm_rivo_client::contract_detail::to_message(c, std::move(witness));
  }
  static HalvoResult<Content> transform(Message&& m) {
    Content c;
    HALVO_CHECK(tolm_rivo_client::contract_detail::read_head(m, c));
    HALVO_TRY(auto w, raw::decode<Witness>(m.witness));
    c.witness = std::move(w.first);
    HALVO_CHECK(tolm_rivo_client::contract_detail::read_tail(m, c));
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf
