// The used-space statistics: used_space and order_count in the settings
// table, recomputed at start-up until once done and then weekly, and changed
// by the sync and the order check, each change under stat_locker.

#include <charconv>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {


// The whole text must be one unsigned decimal number. from_chars takes no sign or leading space
// for an unsigned type, the end check refuses a tail such as in "12x", and a value over 64 bits
// gives an error. Each of these yields 0, the same as a real zero.
uint64_t RivoRevev::parse_stat(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// A missing setting, a failed read and malformed text all come back as 0, so a caller can't tell
// them from a stored zero.
Task<uint64_t> RivoRevev::read_stat(std::string key) {
  auto v = co_await meta_store().get_setting(std::move(key), "0");
  co_return v.ok() ? parse_stat(*v) : 0;
}

Task<void> RivoRevev::refresh_used_stat() {
  HALVO_CO_TRY(auto conn, co_await meta_store().create_meta_connection());
  HALVO_CO_TRY(auto ids, co_await conn->get_available_contracts());
  uint64_t sum = 0;
  for (const auto& id : ids) {
    // One failed lookup ends the recomputation before anything is written, so the previous figures
    // stay. A contract without a stored size adds 0 bytes but still counts as an order.
    HALVO_CO_TRY(auto info, co_await conn->get_contract_info(id));
    sum += info.stored_size.value_or(0);
  }
  const uint64_t count = ids.size();
  // The guard lives until the coroutine ends, so both figures are written under one hold of the
  // lock that the add and sub changes also take.
  HALVO_CO_TRY(auto guard, co_await meta_store().lockers().get_locker(std::string(kStatLocker)));
  HALVO_CO_CHECK(co_await meta_store().set_setting("used_space", std::to_string(sum)));
  HALVO_CO_CHECK(co_await meta_store().set_setting("order_count", std::to_string(count)));
  co_return tolm_base::halvo_ok();
}

boost::asio::awaitable<void> RivoRevev::init_used_stat() {
  auto v = co_await meta_store().get_setting("has_stat", "0");
  // An unreadable flag counts as not done and leads to a recomputation; text other than "0" counts
  // as done.
  const std::string has = v.ok() ? *v : std::string("0");
  if (has != "0") co_return;
  auto r = co_await refresh_used_stat();
  // Returning here leaves has_stat unset, so the next start tries again. The caller gets no
  // result, only the log line.
  if (!r.ok()) {
    TOLM_ERROR(kRevevChallengeTarget, "refresh_used_stat err {}", r.error().to_string());
    co_return;
  }
  // A failed write only means the next start recomputes again.
  auto w = co_await meta_store().set_setting("has_stat", "1");
  (void)w;
}

Task<void> RivoRevev::add_used_stat(uint64_t bytes, uint64_t orders) {
  // The lock comes before the reads because this is a read, change and write. Without it, adding
  // 10 and 20 to 100 at the same time could leave 110 or 120 instead of 130.
  HALVO_CO_TRY(auto guard, co_await meta_store().lockers().get_locker(std::string(kStatLocker)));
  HALVO_CO_TRY(uint64_t used, co_await read_stat("used_space"));
  HALVO_CO_TRY(uint64_t count, co_await read_stat("order_count"));
  HALVO_CO_CHECK(co_await meta_store().set_setting("used_space", std::to_string(used + bytes)));
  if (orders != 0) HALVO_CO_CHECK(co_await meta_store().set_setting("order_count", std::to_string(count + orders)));
  co_return tolm_base::halvo_ok();
}

Task<void> RivoRevev::sub_used_stat(uint64_t bytes, uint64_t orders) {
  HALVO_CO_TRY(auto guard, co_await meta_store().lockers().get_locker(std::string(kStatLocker)));
  HALVO_CO_TRY(uint64_t used, co_await read_stat("used_space"));
  HALVO_CO_TRY(uint64_t count, co_await read_stat("order_count"));
  // Unsigned subtraction would wrap: 5 minus 10 must give 0, not a number near 2^64.
  HALVO_CO_CHECK(co_await meta_store().set_setting("used_space", std::to_string(used > bytes ? used - bytes : 0)));
  if (orders != 0) {
    HALVO_CO_CHECK(co_await meta_store().set_setting("order_count", std::to_string(count > orders ? count - orders : 0)));
  }
  co_return tolm_base::halvo_ok();
}

boost::asio::awaitable<void> RivoRevev::refresh_used_stat_loop(std::shared_ptr<RivoRevev> self) {
  for (;;) {
    // The sleep comes first, since start-up has its own recomputation. The stop flag is read after
    // waking, so a stopped object does no further refresh. A failed refresh is logged and tried
    // again one period later.
    co_await self->clock().sleep(kRefreshStatPeriod);
    if (self->stopped()) co_return;
    auto r = co_await self->refresh_used_stat();
    if (!r.ok()) TOLM_ERROR(kRevevChallengeTarget, "refresh_used_stat err {}", r.error().to_string());
  }
}

}  // namespace zel_rivo_revev::revev_challenge
