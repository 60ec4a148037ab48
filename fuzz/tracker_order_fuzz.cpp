// The tracker's answer to the order query, any text as its body: it reads
// as a FindZelOrder (every member present, no null, state an integer of 0
// to 255) or fails with InvalidData. The order taken, written back as the
// tracker would send it, reads back the same, and its capacity is a
// number or a Failed parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz_quiet_log.h"
#include "zel_rivo_base/zel/tracker_types.h"

namespace zel = zel_rivo_base::zel;

namespace {

std::string answer_of(const zel::TrackerZELOrder& o) {
  boost::json::object order;
  order["id"] = o.id;
  order["user"] = boost::json::object{{"id", o.user.id}};
  order["revev"] = boost::json::object{{"id", o.revev.id}};
  order["bill"] = boost::json::object{{"id", o.bill.id}};
  order["state"] = o.state;
  order["user_pledge_amount"] = o.user_pledge_amount;
  order["latest_settlement_date"] = o.latest_settlement_date;
  order["revev_lock_kov_amount"] = o.revev_lock_kov_amount;
  order["revev_lock_kov_symbol"] = o.revev_lock_kov_symbol;
  boost::json::object data{{"find_order", boost::json::array{order}}};
  return boost::json::serialize(boost::json::object{{"data", data}});
}

bool same(const zel::TrackerZELOrder& a, const zel::TrackerZELOrder& b) {
  return a.id == b.id && a.user.id == b.user.id && a.revev.id == b.revev.id && a.bill.id == b.bill.id &&
         a.state == b.state && a.user_pledge_amount == b.user_pledge_amount &&
         a.latest_settlement_date == b.latest_settlement_date && a.revev_lock_kov_amount == b.revev_lock_kov_amount &&
         a.revev_lock_kov_symbol == b.revev_lock_kov_symbol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zel::read_find_order_answer(body);
  if (!r.ok()) {
    if (r.error().code() != tolm_base::HalvoErrorCode::InvalidData) std::abort();
    return 0;
  }
  if (!r->has_value()) return 0;
  const zel::TrackerZELOrder& order = **r;
  auto back = zel::read_find_order_answer(answer_of(order));
  if (!back.ok() || !back->has_value() || !same(**back, order)) std::abort();
  auto space = order.space();
  if (!space.ok() && space.error().code() != tolm_base::HalvoErrorCode::Failed) std::abort();
  return 0;
}
