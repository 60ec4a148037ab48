#pragma once
// The tracker's answer to a find_order query, read strictly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "zel_rivo_base/zel/json_record.h"

namespace zel_rivo_base::zel {

struct TrackerZELUser {
  std::string id;
  static const json::RecordDesc& json_desc();
};

struct TrackerZELBill {
  std::string id;
  static const json::RecordDesc& json_desc();
};

struct TrackerZELOrder {
  std::string id;
  TrackerZELUser user;
  TrackerZELUser revev;
  TrackerZELBill bill;
  uint8_t state = 0;  // 4: the order has ended
  std::string user_pledge_amount;
  std::string latest_settlement_date;
  std::string revev_lock_kov_amount;
  std::string revev_lock_kov_symbol;

  // The capacity the order pays for: revev_lock_kov_amount (a u64 in
  // decimal, one leading "+" allowed) times 2^30 bytes. An amount whose
  // product passes 2^64 - 1 gives 2^64 - 1: no contract can need more.
  // Any other text fails (Failed "parse <amount> failed <reason>").
  [[nodiscard]] tolm_base::HalvoResult<uint64_t> space() const;
};

// A tracker answer's body as get_user_orders reads it once it has arrived:
// its first order, none for an empty list, or the reader's error (an order
// whose state passes 255 is InvalidData).
[[nodiscard]] tolm_base::HalvoResult<std::optional<TrackerZELOrder>> read_find_order_answer(std::string_view body);

// The GraphQL query document for one order id (escaped as a string value).
std::string find_order_query(std::string_view order_id);
// `"` + the text with `"`, `\` and control characters escaped + `"`.
std::string graphql_string(std::string_view text);

}  // namespace zel_rivo_base::zel
