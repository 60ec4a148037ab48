// The sync, proof and order-check tasks. Until their passes are in, each
// task waits its period and does nothing, so the start-up can run them.

#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {

boost::asio::awaitable<void> RivoRevev::sync_chunk_data_loop(std::shared_ptr<RivoRevev> self) {
  while (!self->stopped()) co_await self->clock().sleep(std::chrono::seconds(5));
}

boost::asio::awaitable<void> RivoRevev::proof_chunk_data_loop(std::shared_ptr<RivoRevev> self) {
  while (!self->stopped()) co_await self->clock().sleep(std::chrono::seconds(5));
}

boost::asio::awaitable<void> RivoRevev::check_orders_loop(std::shared_ptr<RivoRevev> self) {
  while (!self->stopped()) co_await self->clock().sleep(std::chrono::seconds(1800));
}

}  // namespace zel_rivo_revev::revev_challenge
