/*
 * Converts contract descs, their storage and data source, and body contents between client structs
 * and protobuf messages. On the way out, to_message fills a ContractDesc from the parts plus a
 * witness already encoded to bytes; on the way in, read_head and read_tail fill the parts between
 * them and leave the witness in the message. Storage and data source each travel as a type enum
 * beside a variant member, and the enum decides when reading. The body content codec at the end
 * serves contracts and contract states alike.
 */
#include "tolm_rivo_client/contracts/contract.h"

namespace tolm_rivo_client {

std::string storage_debug_text(const RivoContractStorage& s) {
  if (const auto* c = std::get_if<RivoCacheStorage>(&s)) return debug::variant_text("Cache", c->debug_string());
  // std::get relies on cache and backup being the only alternatives; a third one would throw
  // std::bad_variant_access here.
  return debug::variant_text("Backup", std::get<RivoBackupStorage>(s).debug_string());
}

std::string data_source_debug_text(const RivoDataSource& s) {
  if (const auto* i = std::get_if<RivoImmutableDataSource>(&s)) return debug::variant_text("Immutable", debug::text(i->chunks));
  return debug::variant_text("Mutable", debug::text(std::get<RivoMutableDataSource>(s).value));
}

namespace contract_detail {

void storage_to_message(const RivoContractStorage& s, protos::StorageType& type, protos::StorageMember& member) {
  if (const auto* c = std::get_if<RivoCacheStorage>(&s)) {
    type = protos::StorageType::Cache;
    protos::CacheStorage m;
    m.pub_http = c->pub_http;
    m.pub_tolm = c->pub_tolm;
    member.emplace<protos::CacheStorage>(std::move(m));
  } else {
    // Peers read nothing from a backup storage; it always goes out empty.
    type = protos::StorageType::Backup;
    member.emplace<protos::BackupStorage>();
  }
}

// Backup wins whatever the member holds, and a cache type without a cache member gives a default
// cache storage rather than an error. pub_http is moved out, so the member should not be read
// again afterwards.
RivoContractStorage storage_from_message(protos::StorageType type, protos::StorageMember& member) {
  if (type == protos::StorageType::Backup) return RivoBackupStorage{};
  RivoCacheStorage c;
  if (auto* m = std::get_if<protos::CacheStorage>(&member)) {
    c.pub_http = std::move(m->pub_http);
    c.pub_tolm = m->pub_tolm;
  }
  return c;
}

protos::ContractDesc to_message(const RivoContractDescParts& parts, protos::Bytes witness) {
  using DataSourceType = protos::ContractDesc::DataSourceType;
  protos::ContractDesc m;
  if (const auto* immut = std::get_if<RivoImmutableDataSource>(&parts.data_source)) {
    // Kind and member must be set together: read_head picks the member by the kind, so a number
    // sent under Immutable would come back as an empty chunk list.
    m.data_source_type = DataSourceType::Immutable;
    protos::ImmutableDataSource src;
    src.chunks = chunk_entries(immut->chunks);
    m.data_source.emplace<protos::ImmutableDataSource>(std::move(src));
  } else {
    m.data_source_type = DataSourceType::Mutable;
    m.data_source.emplace<uint64_t>(std::get<RivoMutableDataSource>(parts.data_source).value);
  }
  storage_to_message(parts.storage, m.storage_type, m.storage);
  m.revev = id_field(parts.revev);
  m.start_at = parts.start_at;
  m.end_at = parts.end_at;
  m.witness = std::move(witness);
  if (parts.witness_dec_id) m.witness_dec_id = id_field(*parts.witness_dec_id);
  if (parts.body_hash) m.body_hash = hash_field(*parts.body_hash);
  return m;
}

// Stops at the first malformed chunk id or a malformed revev. By then out may be partly filled, so
// it is usable only on success. The message is not const because its storage is moved from.
HalvoResult<void> read_head(protos::ContractDesc& m, RivoContractDescParts& out) {
  // The enum names the member readers use; a member that does not match it
  // counts as not there.
  if (m.data_source_type == protos::ContractDesc::DataSourceType::Mutable) {
    const auto* v = std::get_if<uint64_t>(&m.data_source);
    out.data_source = RivoMutableDataSource{v ? *v : 0};
  } else {
    RivoImmutableDataSource src;
    if (const auto* immut = std::get_if<protos::ImmutableDataSource>(&m.data_source)) {
      HALVO_TRY(src.chunks, chunk_ids_from_entries(immut->chunks));
    }
    out.data_source = std::move(src);
  }
  out.storage = storage_from_message(m.storage_type, m.storage);
  HALVO_TRY(out.revev, object_id_from_field(m.revev));
  out.start_at = m.start_at;
  out.end_at = m.end_at;
  return {};
}

// Absent fields are not reset, so a reused out would keep its old witness_dec_id or body_hash.
HalvoResult<void> read_tail(protos::ContractDesc& m, RivoContractDescParts& out) {
  if (m.witness_dec_id) {
    HALVO_TRY(out.witness_dec_id, object_id_from_field(*m.witness_dec_id));
  }
  if (m.body_hash) {
    HALVO_TRY(out.body_hash, exact_hash_from_field(*m.body_hash));
  }
  return {};
}

}  // namespace contract_detail
}  // namespace tolm_rivo_client

namespace tolm_base::codec::protobuf {

template <uint16_t ObjType>
struct ProtobufTransform<tolm_rivo_client::RivoExtraChunksBodyContent<ObjType>> {
  using Content = tolm_rivo_client::RivoExtraChunksBodyContent<ObjType>;
  // Both bodies have the same layout; the contract's message serves both.
  using Message = tolm_rivo_client::protos::RivoContractBody;

  static HalvoResult<Message> transform(const Content& c) {
    Message m;
    // An absent list and an empty one stay distinct on the wire: an empty list still writes its
    // wrapper message, the two bytes 0A 00, while an absent one writes nothing.
    if (c.extra_chunks) {
      m.extra_chunks.emplace();
      m.extra_chunks->chunks = tolm_rivo_client::chunk_entries(*c.extra_chunks);
    }
    return m;
  }
  static HalvoResult<Content> transform(Message&& m) {
    Content c;
    if (m.extra_chunks) {
      HALVO_TRY(c.extra_chunks, tolm_rivo_client::chunk_ids_from_entries(m.extra_chunks->chunks));
    }
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_rivo_client {

template <uint16_t ObjType>
HalvoResult<size_t> RivoExtraChunksBodyContent<ObjType>::raw_measure(raw::Purpose) const {
  return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoExtraChunksBodyContent>::raw_measure(*this);
}
template <uint16_t ObjType>
HalvoResult<raw::MutBytes> RivoExtraChunksBodyContent<ObjType>::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoExtraChunksBodyContent>::raw_encode(*this, buf);
}
template <uint16_t ObjType>
HalvoResult<raw::Decoded<RivoExtraChunksBodyContent<ObjType>>> RivoExtraChunksBodyContent<ObjType>::raw_decode(
    raw::ConstBytes buf) {
  return tolm_base::codec::protobuf::ProtobufCodecHelper<RivoExtraChunksBodyContent>::raw_decode(buf);
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A further object type needs its own line.
template struct RivoExtraChunksBodyContent<kRivoContractObjType>;
template struct RivoExtraChunksBodyContent<kRivoContractStateObjType>;

}  // namespace tolm_rivo_client
