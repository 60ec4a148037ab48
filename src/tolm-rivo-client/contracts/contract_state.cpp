/*
 * Converts a contract state desc to and from its protobuf message and renders it as text. The
 * state is a variant: Reserve and DataSourceChanged carry data, the other kinds are bare markers.
 * Encoding writes the kind as a number and adds a member just for the two that carry data;
 * decoding switches on that number and fills in defaults when the member is missing. The chunks()
 * accessors give one view of the list both data-carrying kinds hold.
 */
#include "tolm_rivo_client/contracts/contract_state.h"

namespace tolm_rivo_client {

namespace {

using StateType = protos::ContractState::ContractStateType;

// Carries text that is already rendered into StructText::field, since debug_string() hands it back
// unchanged.
struct RawText {
  std::string s;
  std::string debug_string() const { return s; }
};

protos::DataSourceChangedState changed_to_message(const RivoDataSourceChangedState& c) {
  protos::DataSourceChangedState m;
  m.chunks = chunk_entries(c.chunks);
  if (c.storage) {
    // storage_to_message writes through a plain enum reference while the message field is
    // optional, hence the local. With no storage the field stays unset, which changed_from_message
    // reads back as no storage.
    protos::StorageType type{};
    contract_detail::storage_to_message(*c.storage, type, m.storage);
    m.storage_type = type;
  }
  m.witness = c.witness;
  if (c.prev_change) m.prev_change = id_field(*c.prev_change);
  if (c.stored_hash) m.stored_hash = hash_field(*c.stored_hash);
  return m;
}

// Consumes the message: storage and witness are moved out. One malformed chunk id, prev_change or
// stored_hash fails the whole conversion.
HalvoResult<RivoDataSourceChangedState> changed_from_message(protos::DataSourceChangedState&& m) {
  RivoDataSourceChangedState c;
  // Without the enum there is no storage, whatever member came along.
  if (m.storage_type) c.storage = contract_detail::storage_from_message(*m.storage_type, m.storage);
  HALVO_TRY(c.chunks, chunk_ids_from_entries(m.chunks));
  c.witness = std::move(m.witness);
  if (m.prev_change) {
    // The content holds exactly an id; another length has no meaning to
    // keep, so it is refused rather than cut or padded.
    HALVO_TRY(c.prev_change, ObjectId::try_from(*m.prev_change));
  }
  if (m.stored_hash) {
    HALVO_TRY(c.stored_hash, exact_hash_from_field(*m.stored_hash));
  }
  return c;
}

}  // namespace

// Null means the kind has no list at all; a kind with an empty list gives a non-null pointer. The
// pointer reaches into value and dangles once another kind is assigned.
const std::vector<ChunkId>* RivoContractState::chunks() const {
  if (const auto* r = std::get_if<ReserveState>(&value)) return &r->chunks;
  if (const auto* c = std::get_if<RivoDataSourceChangedState>(&value)) return &c->chunks;
  return nullptr;
}

// Casting const away is sound because this object is not const here. Without as_const the call
// would pick this same overload and recurse forever.
std::vector<ChunkId>* RivoContractState::chunks() {
  return const_cast<std::vector<ChunkId>*>(std::as_const(*this).chunks());
}

std::string RivoDataSourceChangedState::debug_string() const {
  std::optional<RawText> storage_text;
  if (storage) storage_text = RawText{storage_debug_text(*storage)};
  return debug::StructText("RivoDataSourceChangedState")
      .field("chunks", chunks)
      .field("storage", storage_text)
      .field("witness", witness)
      .field("prev_change", prev_change)
      .field("stored_hash", stored_hash)
      .done();
}

std::string RivoContractState::debug_string() const {
  // Indexed by the variant's alternative, so the names must keep the order in which the
  // alternatives are declared; reordering one side alone would mislabel states.
  static constexpr std::string_view kNames[] = {"Initial",          "Reserve",          "DataSourceChanged",
                                                "DataSourceSyncing", "DataSourceStored", "ContractExecuted",
                                                "ContractBroken"};
  const std::string_view name = kNames[value.index()];
  if (const auto* r = std::get_if<ReserveState>(&value)) return debug::variant_text(name, r->debug_string());
  if (const auto* c = std::get_if<RivoDataSourceChangedState>(&value)) {
    return debug::variant_text(name, c->debug_string());
  }
  return std::string(name);
}

std::string RivoContractStateDesc::debug_string() const {
  return debug::StructText("RivoContractStateDesc")
      .field("contract", contract)
      .field("state", RawText{state.debug_string()})
      .field("body_hash", body_hash)
      .done();
}

}  // namespace tolm_rivo_client

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<tolm_rivo_client::RivoContractStateDesc> {
  using Content = tolm_rivo_client::RivoContractStateDesc;
  using Message = tolm_rivo_client::protos::ContractStateDesc;

  static HalvoResult<Message> transform(const Content& c) {
    using namespace tolm_rivo_client;
    Message m;
    m.contract = id_field(c.contract);
    // The state message is written for every kind. Initial therefore goes out as an empty message,
    // 12 00, rather than being left out.
    protos::ContractState& s = m.state.emplace();
    s.state_type = static_cast<StateType>(c.state.wire_number());
    if (const auto* r = std::get_if<ReserveState>(&c.state.value)) {
      protos::ReserveState rm;
      rm.chunks = chunk_entries(r->chunks);
      s.state.emplace<protos::ReserveState>(std::move(rm));
    } else if (const auto* ch = std::get_if<RivoDataSourceChangedState>(&c.state.value)) {
      s.state.emplace<protos::DataSourceChangedState>(changed_to_message(*ch));
    }
    if (c.body_hash) m.body_hash = hash_field(*c.body_hash);
    return m;
  }

  static HalvoResult<Content> transform(Message&& m) {
    using namespace tolm_rivo_client;
    Content c;
    HALVO_TRY(c.contract, object_id_from_field(m.contract));
    // No state reads as Initial; the kind follows state_type alone and a
    // member of another kind is dropped.
    protos::ContractState s = m.state ? std::move(*m.state) : protos::ContractState{};
    switch (s.state_type) {
      case StateType::Initial:
        c.state.value = RivoContractState::Initial{};
        break;
      case StateType::Reserve: {
        ReserveState r;
        // A missing member gives an empty list, not an error. RivoContractStateObject::state() can
        // then complete it from the body's extra chunks.
        if (auto* rm = std::get_if<protos::ReserveState>(&s.state)) {
          HALVO_TRY(r.chunks, chunk_ids_from_entries(rm->chunks));
        }
        c.state.value = std::move(r);
        break;
      }
      case StateType::DataSourceChanged: {
        auto* cm = std::get_if<protos::DataSourceChangedState>(&s.state);
        // A missing or mismatched member is replaced by an empty message, so the state still reads
        // as DataSourceChanged, with no chunks and no storage.
        HALVO_TRY(auto changed, changed_from_message(cm ? std::move(*cm) : protos::DataSourceChangedState{}));
        c.state.value = std::move(changed);
        break;
      }
      case StateType::DataSourceSyncing:
        c.state.value = RivoContractState::DataSourceSyncing{};
        break;
      case StateType::DataSourceStored:
        c.state.value = RivoContractState::DataSourceStored{};
        break;
      case StateType::ContractExecuted:
        c.state.value = RivoContractState::ContractExecuted{};
        break;
      case StateType::ContractBroken:
        c.state.value = RivoContractState::ContractBroken{};
        break;
    }
    if (m.body_hash) {
      HALVO_TRY(c.body_hash, exact_hash_from_field(*m.body_hash));
    }
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_rivo_client {

// Placed after the ProtobufTransform specialization because C++ wants an explicit specialization
// declared before the first use that would instantiate it.
HALVO_PROTOBUF_CONTENT_CODEC(RivoContractStateDesc)

}  // namespace tolm_rivo_client
