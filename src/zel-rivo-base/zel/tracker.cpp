// The tracker's order query.
#include <fmt/core.h>

#include "zel_rivo_base/zel/tracker_types.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

// Errors raised here carry the client's target, so they are logged under zel_client and not under
// a tracker name.
constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_client";
using tolm_base::HalvoErrorCode;

// As read: `state` wider than its 8 bits, so a value past 255 is caught and
// refused rather than cut.
struct WireOrder {
  std::string id;
  TrackerZELUser user;
  TrackerZELUser revev;
  TrackerZELBill bill;
  uint32_t state = 0;
  std::string user_pledge_amount;
  std::string latest_settlement_date;
  std::string revev_lock_kov_amount;
  std::string revev_lock_kov_symbol;
  static const json::RecordDesc& json_desc() {
    // Function statics are built on the first call and last until the program ends, so the
    // returned reference stays valid. Each entry ties a JSON key to a member.
    static const json::FieldDesc fields[] = {
        json::field<&WireOrder::id>("id"),
        json::field<&WireOrder::user>("user"),
        json::field<&WireOrder::revev>("revev"),
        json::field<&WireOrder::bill>("bill"),
        json::field<&WireOrder::state>("state"),
        json::field<&WireOrder::user_pledge_amount>("user_pledge_amount"),
        json::field<&WireOrder::latest_settlement_date>("latest_settlement_date"),
        json::field<&WireOrder::revev_lock_kov_amount>("revev_lock_kov_amount"),
        json::field<&WireOrder::revev_lock_kov_symbol>("revev_lock_kov_symbol"),
    };
    static const json::RecordDesc desc{"TrackerZELOrder", fields};
    return desc;
  }
};

struct OrderResult {
  std::vector<WireOrder> find_order;
  static const json::RecordDesc& json_desc() {
    static const json::FieldDesc fields[] = {json::field<&OrderResult::find_order>("find_order")};
    static const json::RecordDesc desc{"OrderResult", fields};
    return desc;
  }
};

// The answer is nested as {"data": {"find_order": [...]}}, one struct for each level.
struct FindZelOrder {
  OrderResult data;
  static const json::RecordDesc& json_desc() {
    static const json::FieldDesc fields[] = {json::field<&FindZelOrder::data>("data")};
    static const json::RecordDesc desc{"FindZelOrder", fields};
    return desc;
  }
};

// The first order of an answer read whole, once every order's state is
// known to fit its 8 bits.
HalvoResult<std::optional<TrackerZELOrder>> first_order(FindZelOrder& answer) {
  // Every order is checked although only the first is returned: a state of 300 in the third one
  // refuses the whole answer.
  for (const auto& o : answer.data.find_order) {
    if (o.state > 255) {
      return ZEL_ERROR(HalvoErrorCode::InvalidData, kTarget,
                       fmt::format("recv order {} error! err=state {} out of range", o.id, o.state));
    }
  }
  // No match is a success with an empty optional, so callers must tell it apart from an error.
  if (answer.data.find_order.empty()) return std::optional<TrackerZELOrder>{};
  WireOrder& w = answer.data.find_order.front();
  // The values are matched by position, and several neighbours are strings, so a swapped pair
  // would still compile. The cast loses nothing because the loop above refused states over 255.
  // Moving out empties the answer, which both callers own and do not use again.
  TrackerZELOrder out{std::move(w.id), std::move(w.user), std::move(w.revev), std::move(w.bill),
                      static_cast<uint8_t>(w.state), std::move(w.user_pledge_amount),
                      std::move(w.latest_settlement_date), std::move(w.revev_lock_kov_amount),
                      std::move(w.revev_lock_kov_symbol)};
  return std::optional<TrackerZELOrder>(std::move(out));
}

}  // namespace

const json::RecordDesc& TrackerZELUser::json_desc() {
  static const json::FieldDesc fields[] = {json::field<&TrackerZELUser::id>("id")};
  static const json::RecordDesc desc{"TrackerZELUser", fields};
  return desc;
}

const json::RecordDesc& TrackerZELBill::json_desc() {
  static const json::FieldDesc fields[] = {json::field<&TrackerZELBill::id>("id")};
  static const json::RecordDesc desc{"TrackerZELBill", fields};
  return desc;
}

// Returns the text as a quoted GraphQL string, escaped so that it cannot end the literal early:
// a"b becomes "a\"b".
std::string graphql_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; unsigned, UTF-8 text goes through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string find_order_query(std::string_view order_id) {
  // Doubled braces are fmt's way to write a single one; the only placeholder is the one after
  // "id:". It gets no quotes here because graphql_string adds them. A field added to WireOrder
  // must also be asked for in this list.
  return fmt::format(
      "{{\n"
      "  find_order(\n"
      "    skip: 0\n"
      "    limit: 10\n"
      "    order: \"-createdAt,id\"\n"
      "    where: {{ and: [{{ id: {} }}] }}\n"
      "  ) {{\n"
      "    id\n"
      "    user {{\n      id\n    }}\n"
      "    revev {{\n      id\n    }}\n"
      "    bill {{\n      id\n    }}\n"
      "    user_pledge_amount\n"
      "    user_pledge_symbol\n"
      "    price_amount\n"
      "    price_symbol\n"
      "    settlement_pledge_amount\n"
      "    settlement_pledge_symbol\n"
      "    state\n"
      "    deliver_start_date\n"
      "    latest_settlement_date\n"
      "    revev_lock_kov_amount\n"
      "    revev_lock_kov_symbol\n"
      "    revev_lock_zel_amount\n"
      "    revev_lock_zel_symbol\n"
      "  }}\n"
      "}}",
      graphql_string(order_id));
}

// The order id is taken by value, so the coroutine owns it and does not depend on the caller's
// string.
Task<HalvoResult<std::optional<TrackerZELOrder>>> ZelClient::get_user_orders(std::string order_id) const {
  PostRequest request{tracker_server_ + "/1.1", find_order_query(order_id), "application/graphql"};
  FindZelOrder answer;
  // The call fills answer, a local that lives in the coroutine frame across the wait. On failure
  // the error is returned here and first_order is not reached.
  HALVO_CO_CHECK(co_await http_post_record_with_attempts(request, api_->rpc().http_options(),
                                                         FindZelOrder::json_desc(), &answer,
                                                         "get_user_orders", kTarget));
  co_return first_order(answer);
}

// Takes a body already at hand through the same record description and first_order as
// get_user_orders, so both apply the same state check and the same rule for an empty list.
HalvoResult<std::optional<TrackerZELOrder>> read_find_order_answer(std::string_view body) {
  FindZelOrder answer;
  HALVO_CHECK(json::read_record(body, FindZelOrder::json_desc(), &answer));
  return first_order(answer);
}

}  // namespace zel_rivo_base::zel
