/*
 * Builds the meta bytes of a contract: two fields, each a key byte, a varint length and the
 * payload. contract_meta_bytes collects the state chain, wraps it with the contract in a
 * ContractStoreValue, then measures and encodes it. Measuring and encoding both go through
 * to_message, and field_len mirrors put_field, so the measured size is exactly what gets written.
 */
#include "zel_rivo_revev/contract_store/contract_store.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_revev/merkle/contract_merkle_root.h"

namespace zel_rivo_revev::contract_store {
namespace {

// Seven payload bits fit in each byte: 127 takes one byte, 128 takes two, and zero still takes
// one.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// An empty field is left out whole, key included, just as put_field skips it. A 300-byte field
// takes 1 + 2 + 300 = 303 bytes.
size_t field_len(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? 0 : 1 + varint_len(bytes.size()) + bytes.size();
}

uint8_t* put_field(uint8_t* p, uint8_t key, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return p;
  *p++ = key;
  uint64_t v = bytes.size();
  // Low seven bits go first, and the 0x80 bit says another byte follows: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return std::copy(bytes.begin(), bytes.end(), p);
}

}  // namespace

HalvoResult<ContractStoreMessage> ContractStoreValue::to_message() const {
  ContractStoreMessage m;
  HALVO_TRY(auto contract_bytes, contract.to_vec());
  m.contract = std::move(contract_bytes);
  HALVO_TRY(auto state_bytes, raw::to_vec(states));
  m.states = std::move(state_bytes);
  return m;
}

HalvoResult<size_t> ContractStoreValue::raw_measure(raw::Purpose) const {
  HALVO_TRY(auto m, to_message());
  return field_len(m.contract) + field_len(m.states);
}

HalvoResult<raw::MutBytes> ContractStoreValue::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  HALVO_TRY(auto m, to_message());
  size_t n = field_len(m.contract) + field_len(m.states);
  // Checked before the first write, so a short buffer is left untouched.
  if (buf.size() < n) {
    std::string msg = fmt::format("raw_encode failed.err {} except {}", buf.size(), n);
    TOLM_ERROR(kContractStoreTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  uint8_t* p = put_field(buf.data(), 0x0A, m.contract);
  put_field(p, 0x12, m.states);
  // Hands back the unwritten tail, empty when the buffer was exactly n bytes.
  return buf.subspan(n);
}

Task<std::optional<std::vector<uint8_t>>> contract_meta_bytes(zel_revev::mysql_store::StoreConnection& conn,
                                                              const RivoContract& contract,
                                                              RivoContractStateObject newest) {
  using Bytes = std::optional<std::vector<uint8_t>>;
  merkle::StateChainOps<RivoContractStateObject> ops;
  ops.prev_change = [](const RivoContractStateObject& st) -> HalvoResult<std::optional<ObjectId>> {
    auto v = st.state();
    const auto* c = std::get_if<tolm_rivo_client::RivoDataSourceChangedState>(&v.value);
    if (!c) {
      return HalvoError(HalvoErrorCode::InvalidData,
                        "contract_meta_bytes/state error: a state of the chain is no data source change");
    }
    return c->prev_change;
  };
  zel_revev::mysql_store::StoreConnection* c = &conn;
  ops.get_state = [c](ObjectId sid) { return c->get_state<RivoContractStateObject>(sid); };
  // The walk takes ops by reference; it stays alive in this coroutine's frame until the await
  // ends.
  HALVO_CO_TRY(auto states, co_await merkle::contract_state_chain(std::move(newest), ops));
  if (!states) co_return Bytes();
  ContractStoreValue value{contract, std::move(*states)};
  HALVO_CO_TRY(size_t len, value.raw_measure());
  std::vector<uint8_t> bytes(len);
  HALVO_CO_CHECK(value.raw_encode(bytes));
  co_return Bytes(std::move(bytes));
}

}  // namespace zel_rivo_revev::contract_store
