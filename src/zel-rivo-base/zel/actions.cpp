/*
 * Turns typed calls on ZelClient into signed-for contract actions. A call takes the account from
 * api_, packs its arguments into the contract's binary layout, wraps the bytes in a transaction
 * with one action and hands that to transact, whose result it returns. The order calls also parse
 * a decimal order id first. An error in parsing or packing ends the call before anything is sent.
 */
#include "zel_rivo_base/zel/actions.h"

#include <charconv>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_client";
using tolm_base::HalvoErrorCode;
using tolm_base::HashValue;

// Accepts 0 to 18446744073709551615. "+5" gives 5, while "", "+", "-1" and "++5" are refused, and
// 18446744073709551616 is too large. The error quotes the text as it was passed, with its sign.
HalvoResult<uint64_t> parse_order_id(const std::string& text) {
  const char* reason = nullptr;
  uint64_t v = 0;
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    // The standard decimal reading: digits, after at most one leading '+'
    // (order ids are read alike here and in the order check).
    std::string_view digits_part = text;
    if (digits_part.front() == '+') digits_part.remove_prefix(1);
    bool digits = !digits_part.empty() && digits_part.find_first_not_of("0123456789") == std::string::npos;
    auto [end, ec] = std::from_chars(digits_part.data(), digits_part.data() + digits_part.size(), v);
    // The digit check comes before the range check because from_chars reports a long digit run as
    // out of range even when a letter follows it: "99999999999999999999x" must be called an
    // invalid digit.
    if (!digits) reason = "invalid digit found in string";
    else if (ec == std::errc::result_out_of_range) reason = "number too large to fit in target type";
    else if (ec != std::errc() || end != digits_part.data() + digits_part.size()) reason = "invalid digit found in string";
  }
  if (reason != nullptr) {
    return ZEL_ERROR(HalvoErrorCode::InvalidData, kTarget, fmt::format("parse order {} err{}", text, reason));
  }
  return v;
}

// The buffer writes into bytes, so the vector is complete once serialize succeeds; on failure the
// error is returned and the partial bytes are dropped.
template <class Data>
HalvoResult<std::vector<uint8_t>> pack(const Data& d) {
  std::vector<uint8_t> bytes;
  SerialBuffer buf(bytes);
  HALVO_CHECK(serialize(d, buf));
  return bytes;
}

}  // namespace

// Fields are written without names or tags, so their order and widths must match what the
// contract's action expects. The hash goes in raw, with no length, because its size is fixed.
HalvoResult<void> serialize(const AnsChallengeData& d, SerialBuffer& out) {
  HALVO_CHECK(out.push_name(d.revev));
  out.push_u64(d.order_id);
  out.push_raw(d.reply_hash.as_slice());
  return {};
}

HalvoResult<void> serialize(const AddMerkleData& d, SerialBuffer& out) {
  HALVO_CHECK(out.push_name(d.revev));
  out.push_u64(d.order_id);
  out.push_raw(d.merkle_root.as_slice());
  out.push_u64(d.data_block_count);
  return {};
}

HalvoResult<void> serialize(const ArbitrationData& d, SerialBuffer& out) {
  HALVO_CHECK(out.push_name(d.revev));
  out.push_u64(d.order_id);
  HALVO_CHECK(out.push_bytes(d.data));
  // The hash count precedes the hashes so that a reader knows how many fixed-size values follow.
  out.push_var_u32(static_cast<uint32_t>(d.hashes.size()));
  for (const auto& h : d.hashes) out.push_raw(h.as_slice());
  return {};
}

HalvoResult<void> serialize(const BindData& d, SerialBuffer& out) {
  HALVO_CHECK(out.push_name(d.revev));
  return out.push_string(d.info);
}

ZelTransaction single_action_transaction(std::string contract, std::string action, std::string actor,
                                         std::vector<uint8_t> data) {
  ZelTransaction t;
  ZelAction a;
  a.account = std::move(contract);
  a.name = std::move(action);
  // The action is authorized under the permission named "light", so the actor's account needs a
  // permission of that name that covers this action.
  a.authorization.push_back(ZelPermissionLevel{std::move(actor), "light"});
  a.data = std::move(data);
  t.actions.push_back(std::move(a));
  return t;
}

TolmInfo miner_tolm_info(std::string owner_or_device_id, std::optional<std::string> http_domain,
                         std::optional<std::string> service_id) {
  TolmInfo info;
  info.addr = std::move(owner_or_device_id);
  info.http = std::move(http_domain);
  info.mid = std::move(service_id);
  return info;
}

// The parameters are taken by value because a coroutine keeps its own copies across suspension,
// while references could dangle. One account string fills both the packed data and the
// authorization, so the two agree.
Task<HalvoResult<TransResult>> ZelClient::add_challenge_resp(std::string order_id, HashValue reply_hash) const {
  TOLM_INFO(kTarget, "add_challenge_resp order_id {} reply_hash {}", order_id, reply_hash.to_hex_string());
  std::string account = api_->account();
  HALVO_CO_TRY(uint64_t id, parse_order_id(order_id));
  HALVO_CO_TRY(auto data, pack(AnsChallengeData{account, id, reply_hash}));
  co_return co_await api_->transact(single_action_transaction("zel.token", "anschallenge", account, std::move(data)));
}

Task<HalvoResult<TransResult>> ZelClient::add_merkle(std::string order_id, HashValue merkle_root,
                                                     uint64_t data_block_count) const {
  TOLM_INFO(kTarget, "add_merkle order_id {} merkle_root {} data_block_count {}", order_id,
            merkle_root.to_hex_string(), data_block_count);
  std::string account = api_->account();
  HALVO_CO_TRY(uint64_t id, parse_order_id(order_id));
  HALVO_CO_TRY(auto data, pack(AddMerkleData{account, id, merkle_root, data_block_count}));
  co_return co_await api_->transact(single_action_transaction("zel.token", "addmerkle", account, std::move(data)));
}

Task<HalvoResult<TransResult>> ZelClient::arbitration(std::string order_id, std::vector<uint8_t> data,
                                                      std::vector<HashValue> hashes) const {
  TOLM_INFO(kTarget, "arbitration order_id {}", order_id);
  std::string account = api_->account();
  HALVO_CO_TRY(uint64_t id, parse_order_id(order_id));
  HALVO_CO_TRY(auto packed, pack(ArbitrationData{account, id, std::move(data), std::move(hashes)}));
  co_return co_await api_->transact(single_action_transaction("zel.token", "arbitration", account, std::move(packed)));
}

// This goes to a different contract from the order calls, and the address record travels as JSON
// text inside the packed data.
Task<HalvoResult<TransResult>> ZelClient::register_tolm_addr(TolmInfo info) const {
  std::string account = api_->account();
  HALVO_CO_TRY(auto data, pack(BindData{account, to_json(info)}));
  co_return co_await api_->transact(single_action_transaction("tolmaddrinfo", "bind", account, std::move(data)));
}

}  // namespace zel_rivo_base::zel
