/*
 * Writes a transaction and its actions into the packed binary form that is signed and pushed. Each
 * list is preceded by its count, and the transaction hands every action the same buffer to append
 * to. Context-free data has its own method because it travels separately. Field order is the
 * format itself, so reordering any push changes the signed bytes. A failure part way leaves the
 * earlier bytes in the buffer, so the caller must discard it.
 */
#include "zel_rivo_base/zel/transaction.h"

#include <fmt/core.h>

#include "zel_rivo_base/zel/abi.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {
constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_api";
}

HalvoResult<void> ZelAction::serialize(SerialBuffer& out) const {
  HALVO_CHECK(out.push_name(account));
  HALVO_CHECK(out.push_name(name));
  out.push_var_u32(static_cast<uint32_t>(authorization.size()));
  for (const auto& level : authorization) {
    HALVO_CHECK(out.push_name(level.actor));
    HALVO_CHECK(out.push_name(level.permission));
  }
  return out.push_bytes(data);
}

HalvoResult<void> ZelTransaction::serialize(SerialBuffer& out) const {
  HALVO_TRY(int64_t exp, parse_time_point_sec(expiration));
  // The packed field is an unsigned 32-bit count of seconds, so 4294967295 is the last value that
  // fits. The check comes before the first write.
  if (exp < 0 || exp > int64_t{UINT32_MAX}) {
    return ZEL_ERROR(tolm_base::HalvoErrorCode::InvalidData, kTarget,
                     fmt::format("expiration {} outside the packed form's range", expiration));
  }
  out.push_u32(static_cast<uint32_t>(exp));
  out.push_u16(ref_block_num);
  out.push_u32(ref_block_prefix);
  out.push_var_u32(max_net_usage_words);
  out.push_u8(max_cpu_usage_ms);
  out.push_var_u32(delay_sec);
  out.push_var_u32(static_cast<uint32_t>(context_free_actions.size()));
  for (const auto& a : context_free_actions) HALVO_CHECK(a.serialize(out));
  out.push_var_u32(static_cast<uint32_t>(actions.size()));
  for (const auto& a : actions) HALVO_CHECK(a.serialize(out));
  out.push_var_u32(static_cast<uint32_t>(transaction_extensions.size()));
  for (const auto& [type, data] : transaction_extensions) {
    out.push_u16(type);
    HALVO_CHECK(out.push_bytes(data));
  }
  return {};
}

HalvoResult<void> ZelTransaction::serialize_context_free_data(SerialBuffer& out) const {
  // Absent data writes nothing, while a present but empty list still writes a zero count.
  if (!context_free_data) return {};
  out.push_var_u32(static_cast<uint32_t>(context_free_data->size()));
  for (const auto& d : *context_free_data) HALVO_CHECK(out.push_bytes(d));
  return {};
}

}  // namespace zel_rivo_base::zel
