/*
 * Encodes and decodes the contract messages in protobuf wire format. One emit template per message
 * serves both the Sizer and the Emitter, so the length count and the written bytes follow the same
 * field order; the size pass must run first, because the writer reuses the nested sizes it leaves.
 * In the other direction, merge_from walks the input one field at a time, checks the wire type of
 * a known number before using its value, and stops at the first error. Numbers a message does not
 * define are kept in unknown_fields and written after its own fields.
 */
#include "tolm_rivo_client/protos/contracts.h"

#include "protos/read_util.h"

namespace tolm_rivo_client::protos {

using detail::expect_type;
using detail::keep_unknown;
using detail::low32;
using tolm_base::codec::protobuf::to_vec;
using tolm_base::codec::protobuf::utf8_field;

namespace {

// Goes through int32_t so that defined enum values are encoded by the same helper as the undefined
// ones kept by read_open_enum.
template <class E>
uint64_t enum_varint(E e) {
  return detail::unknown_enum_varint(static_cast<int32_t>(e));
}

// A plain enum field: a defined number sets it; any other number leaves it
// as it was and stays on the wire as an unknown varint of the same field.
template <class E>
void read_open_enum(const Field& f, int32_t max, E& out, UnknownFields& unknown) {
  // The number is signed, so the lower bound matters: a varint with all low 32 bits set reads as
  // -1 and must not reach the cast.
  const int32_t v = detail::enum_number(f);
  // The range test works only while the enumerators run from 0 to max without gaps. A new
  // enumerator needs a higher max at the call, or its number will be treated as unknown.
  if (v >= 0 && v <= max) {
    out = static_cast<E>(v);
  } else {
    // With max 1, the bytes 08 01 08 07 leave the field at 1 and keep 7 aside, so both are written
    // back.
    unknown.add_varint(f.number, detail::unknown_enum_varint(v));
  }
}

// ContractDesc and DataSourceChangedState share this because both use numbers 5 and 6 for the
// storage choice. A selected but default member still writes its key and a zero length, such as 2A
// 00, which is how the choice survives a round trip; with neither member held, nothing is written.
template <class Out>
void emit_storage(Out& out, const StorageMember& storage) {
  if (const auto* c = std::get_if<CacheStorage>(&storage)) {
    out.message_field(5, *c);
  } else if (const auto* b = std::get_if<BackupStorage>(&storage)) {
    out.message_field(6, *b);
  }
}

// Call this only for fields 5 and 6: any number other than 5 is read as backup storage.
HalvoResult<void> read_storage(const Field& f, std::string_view message, StorageMember& storage) {
  if (f.number == 5) {
    HALVO_CHECK(expect_type(f, WireType::Len, message, "cache_storage"));
    HALVO_TRY(auto m, CacheStorage::parse(f.bytes));
    // The message is parsed into a local first, so a failed parse leaves the earlier storage in
    // place. A second occurrence replaces the first and is not merged with it.
    storage.emplace<CacheStorage>(std::move(m));
  } else {
    HALVO_CHECK(expect_type(f, WireType::Len, message, "backup_storage"));
    HALVO_TRY(auto m, BackupStorage::parse(f.bytes));
    storage.emplace<BackupStorage>(std::move(m));
  }
  return {};
}

// Replaces the held bytes, so the last occurrence wins. The message and field names serve only the
// error for a wrong wire type.
HalvoResult<void> read_bytes(const Field& f, std::string_view message, std::string_view field, Bytes& out) {
  HALVO_CHECK(expect_type(f, WireType::Len, message, field));
  out = to_vec(f.bytes);
  return {};
}

// An empty field still sets the optional, so present-but-empty stays distinct from absent and is
// written again with length zero.
HalvoResult<void> read_bytes(const Field& f, std::string_view message, std::string_view field,
                             std::optional<Bytes>& out) {
  HALVO_CHECK(expect_type(f, WireType::Len, message, field));
  out = to_vec(f.bytes);
  return {};
}

// Takes the full 64-bit value, unlike the fields that go through low32.
HalvoResult<void> read_u64(const Field& f, std::string_view message, std::string_view field, uint64_t& out) {
  HALVO_CHECK(expect_type(f, WireType::Varint, message, field));
  out = f.value;
  return {};
}

}  // namespace

// ---- CacheStorage: 2, 1 ----

template <class Out>
void CacheStorage::emit(Out& out) const {
  // Field 2 goes out before field 1. Swapping these lines would change the encoded bytes: a true
  // flag with an empty pub_http must give 10 01 0A 00.
  if (pub_tolm) out.varint_field(2, 1);
  // Presence decides here, not content, so a set but empty string is written.
  if (pub_http) out.string_field(1, *pub_http);
  out.unknown(unknown_fields);
}

HalvoResult<void> CacheStorage::merge_from(ConstBytes buf) {
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1: {
        HALVO_CHECK(expect_type(f, WireType::Len, "CacheStorage", "pub_http"));
        // Bytes that are not valid UTF-8, such as C3 28, fail the whole parse with an error naming
        // this field.
        HALVO_TRY(pub_http, utf8_field(f, "CacheStorage", "pub_http"));
        return {};
      }
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Varint, "CacheStorage", "pub_tolm"));
        // Only the low 32 bits count, so a varint of 2^32 reads as false even though the full
        // value is not zero.
        pub_tolm = low32(f) != 0;
        return {};
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- BackupStorage: 1 ----

template <class Out>
void BackupStorage::emit(Out& out) const {
  // Zero is the default and is left out, so reading an explicit zero and writing the message again
  // drops the field.
  if (reserved != 0) out.varint_field(1, reserved);
  out.unknown(unknown_fields);
}

HalvoResult<void> BackupStorage::merge_from(ConstBytes buf) {
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number != 1) {
      keep_unknown(unknown_fields, f);
      return {};
    }
    HALVO_CHECK(expect_type(f, WireType::Varint, "BackupStorage", "reserved"));
    // A wider varint is cut to its low 32 bits: 2^32 + 5 is stored as 5.
    reserved = low32(f);
    return {};
  });
}

// ---- chunk lists: 1 per element ----

template <class Tag>
template <class Out>
void ChunksMessage<Tag>::emit(Out& out) const {
  // Empty elements are written too, which keeps the count and positions: the chunks AA and empty
  // become 0A 01 AA 0A 00.
  for (const auto& c : chunks) out.bytes_field(1, c);
  out.unknown(unknown_fields);
}

template <class Tag>
HalvoResult<void> ChunksMessage<Tag>::merge_from(ConstBytes buf) {
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number != 1) {
      keep_unknown(unknown_fields, f);
      return {};
    }
    // Tag::kName makes the error name the concrete message, since several messages share this
    // code.
    HALVO_CHECK(expect_type(f, WireType::Len, Tag::kName, "chunks"));
    // Repeated fields append, so elements keep their input order even when other fields stand
    // between them.
    chunks.push_back(to_vec(f.bytes));
    return {};
  });
}

// ---- ContractDesc: 1, 4, 7, 8, 9, 10, then 2 or 3, then 5 or 6, then 11, 12 ----

template <class Out>
void ContractDesc::emit(Out& out) const {
  // Plain fields are skipped at their default value, while optional fields and the selected oneof
  // members below are written whenever they are set.
  if (data_source_type != DataSourceType::Immutable) out.varint_field(1, enum_varint(data_source_type));
  if (storage_type != StorageType::Cache) out.varint_field(4, enum_varint(storage_type));
  if (!revev.empty()) out.bytes_field(7, revev);
  if (start_at != 0) out.varint_field(8, start_at);
  if (end_at != 0) out.varint_field(9, end_at);
  if (!witness.empty()) out.bytes_field(10, witness);
  // The held alternative alone decides what is written; data_source_type is not consulted. A
  // mutable source of 0 still writes 18 00, because leaving it out would lose the selection.
  if (const auto* immut = std::get_if<ImmutableDataSource>(&data_source)) {
    out.message_field(2, *immut);
  } else if (const auto* mut = std::get_if<uint64_t>(&data_source)) {
    out.varint_field(3, *mut);
  }
  emit_storage(out, storage);
  if (witness_dec_id) out.bytes_field(11, *witness_dec_id);
  if (body_hash) out.bytes_field(12, *body_hash);
  out.unknown(unknown_fields);
}

HalvoResult<void> ContractDesc::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ContractDesc";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "data_source_type"));
        // An undefined number does not fail the parse. It is added to unknown_fields and therefore
        // moves behind the known fields when written.
        read_open_enum(f, 1, data_source_type, unknown_fields);
        return {};
      case 2: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "immut_data_source"));
        HALVO_TRY(auto m, ImmutableDataSource::parse(f.bytes));
        // Drops whatever source was held before, including a number from field 3, so the last of
        // fields 2 and 3 in the input wins.
        data_source.emplace<ImmutableDataSource>(std::move(m));
        return {};
      }
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "mut_data_source"));
        // Selects the number even when it is 0, and leaves data_source_type as it was: the two are
        // read independently.
        data_source.emplace<uint64_t>(f.value);
        return {};
      case 4:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "storage_type"));
        read_open_enum(f, 1, storage_type, unknown_fields);
        return {};
      case 5:
      case 6:
        return read_storage(f, kName, storage);
      case 7:
        return read_bytes(f, kName, "revev", revev);
      case 8:
        return read_u64(f, kName, "start_at", start_at);
      case 9:
        return read_u64(f, kName, "end_at", end_at);
      case 10:
        return read_bytes(f, kName, "witness", witness);
      case 11:
        return read_bytes(f, kName, "witness_dec_id", witness_dec_id);
      case 12:
        return read_bytes(f, kName, "body_hash", body_hash);
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- RivoContractBody, RivoContractStateBody: 1 ----

template <class Tag>
template <class Out>
void ExtraChunksBody<Tag>::emit(Out& out) const {
  // A present but empty list is written as 0A 00, so it reads back as present.
  if (extra_chunks) out.message_field(1, *extra_chunks);
  out.unknown(unknown_fields);
}

template <class Tag>
HalvoResult<void> ExtraChunksBody<Tag>::merge_from(ConstBytes buf) {
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number != 1) {
      keep_unknown(unknown_fields, f);
      return {};
    }
    HALVO_CHECK(expect_type(f, WireType::Len, Tag::kName, "extra_chunks"));
    // Assigns a freshly parsed list, so chunks from an earlier occurrence of the field are
    // dropped, not extended.
    HALVO_TRY(extra_chunks, RivoChunkList::parse(f.bytes));
    return {};
  });
}

// ---- DataSourceChangedState: 1 per element, then 5 or 6, then 2, 4, 7, 8, 9 ----

template <class Out>
void DataSourceChangedState::emit(Out& out) const {
  for (const auto& c : chunks) out.bytes_field(1, c);
  // Storage comes straight after the chunks, ahead of the lower numbers 2 and 4. The expected
  // encodings depend on this order, so do not sort the lines.
  emit_storage(out, storage);
  if (data_source_stub) out.bytes_field(2, *data_source_stub);
  // The type is optional here, so Cache is written as 20 00 when set. ContractDesc leaves the same
  // value out.
  if (storage_type) out.varint_field(4, enum_varint(*storage_type));
  if (witness) out.bytes_field(7, *witness);
  if (prev_change) out.bytes_field(8, *prev_change);
  if (stored_hash) out.bytes_field(9, *stored_hash);
  out.unknown(unknown_fields);
}

HalvoResult<void> DataSourceChangedState::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "DataSourceChangedState";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "chunks"));
        chunks.push_back(to_vec(f.bytes));
        return {};
      case 2:
        return read_bytes(f, kName, "data_source_stub", data_source_stub);
      case 4: {
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "storage_type"));
        // A field with presence has nowhere to keep an undefined number.
        const int32_t v = detail::enum_number(f);
        // This check also guards the cast below. The error ends the parse of an enclosing
        // ContractState or ContractStateDesc as well, because they pass nested errors up.
        if (v != 0 && v != 1) {
          return HalvoError(HalvoErrorCode::InvalidFormat,
                            fmt::format("{}.storage_type has the undefined value {}", kName, v));
        }
        storage_type = static_cast<StorageType>(v);
        return {};
      }
      case 5:
      case 6:
        return read_storage(f, kName, storage);
      case 7:
        return read_bytes(f, kName, "witness", witness);
      case 8:
        return read_bytes(f, kName, "prev_change", prev_change);
      case 9:
        return read_bytes(f, kName, "stored_hash", stored_hash);
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- ContractState: 1, then 2 or 3 ----

template <class Out>
void ContractState::emit(Out& out) const {
  // The state type and the selected member are written independently; a type with no member is
  // valid output, as in 08 03.
  if (state_type != ContractStateType::Initial) out.varint_field(1, enum_varint(state_type));
  if (const auto* r = std::get_if<ReserveState>(&state)) {
    out.message_field(2, *r);
  } else if (const auto* c = std::get_if<DataSourceChangedState>(&state)) {
    out.message_field(3, *c);
  }
  out.unknown(unknown_fields);
}

HalvoResult<void> ContractState::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ContractState";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "state_type"));
        // Here the highest defined number is 6, so 7 would leave the type unchanged and be kept as
        // unknown.
        read_open_enum(f, 6, state_type, unknown_fields);
        return {};
      case 2: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "reserve"));
        HALVO_TRY(auto m, ReserveState::parse(f.bytes));
        // Replaces a data-source change read earlier, and case 3 does the same to a reserve, so at
        // most one member is ever held.
        state.emplace<ReserveState>(std::move(m));
        return {};
      }
      case 3: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "data_source_changed"));
        HALVO_TRY(auto m, DataSourceChangedState::parse(f.bytes));
        state.emplace<DataSourceChangedState>(std::move(m));
        return {};
      }
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// ---- ContractStateDesc: 1, 2, 3 ----

template <class Out>
void ContractStateDesc::emit(Out& out) const {
  if (!contract.empty()) out.bytes_field(1, contract);
  // A present state with default content gives 12 00, while an absent one gives nothing.
  if (state) out.message_field(2, *state);
  if (body_hash) out.bytes_field(3, *body_hash);
  out.unknown(unknown_fields);
}

HalvoResult<void> ContractStateDesc::merge_from(ConstBytes buf) {
  static constexpr std::string_view kName = "ContractStateDesc";
  return detail::for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        return read_bytes(f, kName, "contract", contract);
      case 2: {
        // Only the last occurrence counts: it replaces the held state whole.
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "state"));
        HALVO_TRY(state, ContractState::parse(f.bytes));
        return {};
      }
      case 3:
        return read_bytes(f, kName, "body_hash", body_hash);
      default:
        keep_unknown(unknown_fields, f);
        return {};
    }
  });
}

// The emit bodies live in this source file, so both sink versions must be instantiated here;
// otherwise a caller in another translation unit would fail to link. A new message needs its own
// line below.
#define TOLM_RIVO_INSTANTIATE_EMIT(M)              \
  template void M::emit<Sizer>(Sizer&) const;      \
  template void M::emit<Emitter>(Emitter&) const

// Instantiating the class templates covers ordinary members such as merge_from, but not member
// templates, which is why emit is also listed for these messages below.
template struct ChunksMessage<ImmutableDataSourceTag>;
template struct ChunksMessage<ReserveStateTag>;
template struct ChunksMessage<RivoChunkListTag>;
template struct ExtraChunksBody<RivoContractBodyTag>;
template struct ExtraChunksBody<RivoContractStateBodyTag>;
TOLM_RIVO_INSTANTIATE_EMIT(CacheStorage);
TOLM_RIVO_INSTANTIATE_EMIT(BackupStorage);
TOLM_RIVO_INSTANTIATE_EMIT(ImmutableDataSource);
TOLM_RIVO_INSTANTIATE_EMIT(ReserveState);
TOLM_RIVO_INSTANTIATE_EMIT(RivoChunkList);
TOLM_RIVO_INSTANTIATE_EMIT(ContractDesc);
TOLM_RIVO_INSTANTIATE_EMIT(RivoContractBody);
TOLM_RIVO_INSTANTIATE_EMIT(RivoContractStateBody);
TOLM_RIVO_INSTANTIATE_EMIT(DataSourceChangedState);
TOLM_RIVO_INSTANTIATE_EMIT(ContractState);
TOLM_RIVO_INSTANTIATE_EMIT(ContractStateDesc);

}  // namespace tolm_rivo_client::protos
