/*
 * Reads challenge and address records from chain tables through the shared ZelApi. Static helpers
 * build the table queries, and the coroutines send them and return typed rows or errors. Setting
 * both bounds to one key limits a query to that key.
 */
#include "zel_rivo_base/zel/zel_client.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/http_helper.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_client";
using tolm_base::HalvoErrorCode;

}  // namespace

ZelClient::ZelClient(std::shared_ptr<ZelApi> api, std::string tracker_server)
    : api_(std::move(api)), tracker_server_(std::move(tracker_server)) {
  // Checks the member, because the parameter has already been moved from. The warning does not
  // stop construction.
  if (auto w = plain_http_warning(tracker_server_, "zel_tracker_server")) TOLM_WARN(kTarget, "{}", *w);
}

GetTableRowsParams ZelClient::challenge_query(const std::string& order_id,
                                              std::optional<int32_t> limit) {
  GetTableRowsParams p;
  p.json = true;
  p.code = "zel.token";
  p.table = "zelhallenge";
  p.scope = "zel.token";
  p.lower_bound = order_id;
  p.upper_bound = order_id;
  // Without a limit the field stays unset, and no default is chosen here.
  p.limit = limit;
  p.reverse = true;
  return p;
}

GetTableRowsParams ZelClient::tolm_info_query(const std::string& account) {
  GetTableRowsParams p;
  p.json = true;
  p.code = "tolmaddrinfo";
  p.table = "accountmap";
  p.scope = "tolmaddrinfo";
  p.lower_bound = account;
  p.upper_bound = account;
  return p;
}

Task<HalvoResult<GetTableRowsResult<ZELChallengeInfo>>> ZelClient::get_challenge_info(
    std::string order_id, std::optional<int32_t> limit) const {
  co_return co_await api_->rpc().get_table_rows<ZELChallengeInfo>(challenge_query(order_id, limit));
}

Task<HalvoResult<TolmInfo>> ZelClient::get_tolm_info(std::string account) const {
  HALVO_CO_TRY(auto result, co_await api_->rpc().get_table_rows<TolmAccount>(tolm_info_query(account)));
  // An answered query without rows is reported as NotFound, which keeps it apart from a failed
  // request.
  if (result.rows.empty()) {
    co_return ZEL_ERROR(HalvoErrorCode::NotFound, kTarget, fmt::format("can't find {} tolm info", account));
  }
  // The first row is taken as the account's; its name is not compared.
  const std::string& address = result.rows.front().address;
  // The address column holds JSON text, so it is parsed a second time here. Unreadable text gives
  // Failed, with the text in the message.
  auto info = json::read<TolmInfo>(address);
  if (!info.ok()) {
    co_return ZEL_ERROR(HalvoErrorCode::Failed, kTarget,
                        fmt::format("parse {} failed {}", address, info.error().msg()));
  }
  co_return std::move(*info);
}

}  // namespace zel_rivo_base::zel
