// The order check: contracts whose orders the tracker reports ended are
// removed with their chunk references, proof entry and statistics; running
// orders move their check time on by a week.
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/zel_client.h"
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {
namespace {

constexpr std::string_view kTarget = kRevevChallengeTarget;
constexpr uint64_t kWeekUs = 604800ull * 1000000ull;
constexpr uint8_t kOrderEnded = 4;

}  // namespace

boost::asio::awaitable<void> RivoRevev::check_orders_loop(std::shared_ptr<RivoRevev> self) {
  uint64_t wait = kOrderCheckInterval;
  for (;;) {
    auto r = co_await self->check_orders();
    if (!r.ok()) TOLM_ERROR(kTarget, "check out time err: {}", r.error().to_string());
    wait = next_backoff_wait(wait, kOrderCheckInterval, r.ok());
    co_await self->clock().sleep(std::chrono::seconds(wait));
    if (self->stopped()) co_return;
  }
}

Task<void> RivoRevev::check_orders() {
  HALVO_CO_TRY(auto listing, co_await meta_store().create_meta_connection());
  auto& r = listing.conn();
  HALVO_CO_TRY(auto ids, co_await r.get_available_contracts());
  // One contract's failure skips only that contract; the pass fails (and the
  // loop backs off) only when every contract with work failed.
  size_t worked = 0;
  std::optional<HalvoError> first_error;
  for (const auto& id : ids) {
    auto done = co_await check_order(r, id);
    if (done.ok()) {
      if (*done) ++worked;
      continue;
    }
    TOLM_ERROR(kTarget, "check order of contract {} err {}", id.to_string(), done.error().to_string());
    if (!first_error) first_error = done.error();
  }
  if (first_error && worked == 0) co_return std::move(*first_error);
  co_return tolm_base::halvo_ok();
}

Task<bool> RivoRevev::check_order(zel_revev::mysql_store::StoreConnection& r, ObjectId id) {
  HALVO_CO_TRY(auto info, co_await r.get_contract_info(id));
  // Unsigned: a check time ahead of the clock makes the contract due.
  if (clock().now() - static_cast<uint64_t>(info.latest_check_time) < kWeekUs) co_return false;
  HALVO_CO_TRY(auto contract, co_await r.get_contract<RivoContract>(id));
  if (!contract) {
    co_return HalvoError(HalvoErrorCode::NotFound,
                         fmt::format("RivoRevev::check_order/contract error: {} has no contract record", id.to_string()));
  }
  const std::string order_id = contract->desc.desc_content.witness.order_id;
  auto order = co_await chain().client()->get_user_orders(order_id);
  if (!order.ok()) {
    TOLM_ERROR(kTarget, "get {} order err {}", order_id, order.error().to_string());
    co_return false;
  }
  if (!order->has_value()) co_return false;
  const uint8_t state = (*order)->state;

  HALVO_CO_TRY(auto locked, co_await meta_store().create_locked_meta_connection(contract_lock_name(id)));
  auto& t = locked.conn;
  HALVO_CO_CHECK(co_await t.begin());
  HALVO_CO_TRY(auto fresh, co_await t->get_contract_info(id));
  if (state != kOrderEnded) {
    fresh.latest_check_time = static_cast<int64_t>(static_cast<uint64_t>(fresh.latest_check_time) + kWeekUs);
    HALVO_CO_CHECK(co_await t->set_contract_info(id, fresh));
    HALVO_CO_CHECK(co_await t.commit());
    co_return true;
  }
  TOLM_ERROR(kTarget, "contract {} end.zel order {}", id.to_string(), order_id);
  HALVO_CO_TRY(auto stored, co_await t->get_chunks(id));
  std::vector<tolm_base::ChunkId> chunks = stored ? std::move(*stored) : std::vector<tolm_base::ChunkId>{};
  uint64_t size = 0;
  for (const auto& c : chunks) size += c.len();
  HALVO_CO_CHECK(co_await t->remove_chunk_ref(id, chunks));
  std::vector<ObjectId> one{id};
  HALVO_CO_CHECK(co_await t->remove_contract(one));
  HALVO_CO_CHECK(co_await t->remove_proof_contract(one));
  // A re-sync of new data may be queued: its row goes with the contract,
  // or the sync would fail on the missing contract every pass for ever.
  HALVO_CO_CHECK(co_await t->remove_sync_contract(one));
  HALVO_CO_CHECK(co_await t.commit());
  // The figures follow the removal only once it is committed; a failed
  // write of them is dropped.
  auto lowered = co_await sub_used_stat(size, 1);
  (void)lowered;
  co_return true;
}

}  // namespace zel_rivo_revev::revev_challenge
