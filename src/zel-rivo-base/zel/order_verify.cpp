/*
 * Decides whether an order named in a contract can be served by the client's own account for a
 * given device. The order is looked up first, then its account and its space are checked, and only
 * then is the user's registered address fetched and compared with the device and its owner. An
 * order that doesn't fit gives false and a log line, while a failed lookup or an unreadable amount
 * gives an error.
 */
#include "zel_rivo_base/zel/order_verify.h"

#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {
constexpr std::string_view kClientTarget = "zel_rivo_base::zel::zel_client";
// One unit of the amount is 2^30, or 1073741824, in the scale of needed_space.
constexpr uint64_t kSpaceUnit = uint64_t{1} << 30;
}  // namespace

HalvoResult<uint64_t> TrackerZELOrder::space() const {
  std::string_view text = revev_lock_kov_amount;
  // from_chars accepts no plus sign, so one is removed here. A lone "+" becomes empty and is
  // refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* reason = nullptr;
  uint64_t amount = 0;
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
    if (ec == std::errc::result_out_of_range) {
      reason = "number too large to fit in target type";
    } else if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') {
      reason = "invalid digit found in string";
    }
  }
  if (reason) {
    return ZEL_ERROR(tolm_base::HalvoErrorCode::Failed, kClientTarget,
                     fmt::format("parse {} failed {}", revev_lock_kov_amount, reason));
  }
  // Dividing first avoids a wrapped product. An amount of 2^34 or more gives the largest u64
  // instead.
  if (amount > std::numeric_limits<uint64_t>::max() / kSpaceUnit) return std::numeric_limits<uint64_t>::max();
  return amount * kSpaceUnit;
}

// The client and the device source are held by reference across suspensions, so both must outlive
// the task.
Task<HalvoResult<bool>> verify_order(const ZelClient& client, DeviceOwnerSource& devices,
                                     tolm_base::ObjectId device_id, ContractOrder order, uint64_t needed_space) {
  if (order.merkle_root) {
    TOLM_INFO(kOrderVerifyTarget, "recv contract zel_order {} merkle_root {}", tolm_base::log::quote_cut(order.order_id),
              order.merkle_root->to_hex_string());
  } else {
    TOLM_INFO(kOrderVerifyTarget, "recv contract zel_order {}", tolm_base::log::quote_cut(order.order_id));
  }
  HALVO_CO_TRY(auto found, co_await client.get_user_orders(order.order_id));
  if (!found) {
    TOLM_INFO(kOrderVerifyTarget, "can't find order {}", tolm_base::log::quote_cut(order.order_id));
    co_return false;
  }
  const std::string& own = client.api().account();
  if (found->revev.id != own) {
    TOLM_INFO(kOrderVerifyTarget, "revev account unmatch {} expect {}", tolm_base::log::quote_cut(found->revev.id), own);
    co_return false;
  }
  HALVO_CO_TRY(uint64_t capacity, found->space());
  // Exactly the needed space is enough.
  if (capacity < needed_space) {
    TOLM_INFO(kOrderVerifyTarget, "no enough space. has {}.need {}", capacity, needed_space);
    co_return false;
  }
  HALVO_CO_TRY(auto info, co_await client.get_tolm_info(found->user.id));
  // The device is fetched before any comparison: a device that cannot be
  // fetched fails the check even when its id alone would match.
  HALVO_CO_TRY(auto owner, co_await devices.device_owner(device_id));
  const std::string device_text = device_id.to_string();
  if (info.addr == device_text) co_return true;
  if (owner && info.addr == owner->to_string()) co_return true;
  TOLM_INFO(kOrderVerifyTarget, "address unmatch {} expect {}", device_text, tolm_base::log::quote_cut(info.addr));
  co_return false;
}

}  // namespace zel_rivo_base::zel
