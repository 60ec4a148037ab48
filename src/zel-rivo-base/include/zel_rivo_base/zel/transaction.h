#pragma once
// A chain transaction under assembly and its packed form.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zel_rivo_base/zel/rpc_types.h"
#include "zel_rivo_base/zel/serial_buffer.h"
#include "zel_rivo_base/zel/zel_rpc.h"

namespace zel_rivo_base::zel {

struct ZelPermissionLevel {
  std::string actor;
  std::string permission;
};

struct ZelAction {
  std::string account;
  std::string name;
  std::vector<ZelPermissionLevel> authorization;
  std::vector<uint8_t> data;

  [[nodiscard]] HalvoResult<void> serialize(SerialBuffer& out) const;
};

struct ZelTransaction {
  std::string expiration;  // "YYYY-MM-DDTHH:MM:SS", set by the TAPOS step
  uint16_t ref_block_num = 0;
  uint32_t ref_block_prefix = 0;
  uint32_t max_net_usage_words = 0;
  uint8_t max_cpu_usage_ms = 0;
  uint32_t delay_sec = 0;
  std::vector<ZelAction> context_free_actions;
  std::optional<std::vector<std::vector<uint8_t>>> context_free_data;
  std::vector<ZelAction> actions;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> transaction_extensions;

  [[nodiscard]] HalvoResult<void> serialize(SerialBuffer& out) const;
  // Only meaningful when context_free_data is present.
  [[nodiscard]] HalvoResult<void> serialize_context_free_data(SerialBuffer& out) const;
};

// The outcome of a transact; with the miner's fixed settings always the
// first alternative.
using TransResult = std::variant<TransactResult, ReadOnlyTransactResult, PushTransactionArgs>;

struct BlockTaposInfo {
  int64_t block_num = 0;
  std::string id;
  std::optional<std::string> timestamp;
  std::optional<SignedBlockHeader> header;
};

struct TransactionHeader {
  std::string expiration;
  uint16_t ref_block_num = 0;
  uint32_t ref_block_prefix = 0;
};

}  // namespace zel_rivo_base::zel
