#pragma once
// The tracker's answer to a find_order query, read strictly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
};

// The GraphQL query document for one order id (escaped as a string value).
std::string find_order_query(std::string_view order_id);
// `"` + the text with `"`, `\` and control characters escaped + `"`.
std::string graphql_string(std::string_view text);

}  // namespace zel_rivo_base::zel
