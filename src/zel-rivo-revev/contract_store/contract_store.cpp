#include "zel_rivo_revev/contract_store/contract_store.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_rivo_revev::contract_store {
namespace {

size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t field_len(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? 0 : 1 + varint_len(bytes.size()) + bytes.size();
}

uint8_t* put_field(uint8_t* p, uint8_t key, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return p;
  *p++ = key;
  uint64_t v = bytes.size();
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
  if (buf.size() < n) {
    std::string msg = fmt::format("raw_encode failed.err {} except {}", buf.size(), n);
    TOLM_ERROR(kContractStoreTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  uint8_t* p = put_field(buf.data(), 0x0A, m.contract);
  put_field(p, 0x12, m.states);
  return buf.subspan(n);
}

}  // namespace zel_rivo_revev::contract_store
