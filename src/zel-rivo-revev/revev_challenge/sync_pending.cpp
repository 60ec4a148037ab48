// Placeholder until the contract merkle root is in.
#include "zel_rivo_revev/revev_challenge/rivo_revev.h"

namespace zel_rivo_revev::revev_challenge {

boost::asio::awaitable<void> RivoRevev::sync_chunk_data_loop(std::shared_ptr<RivoRevev> self) {
  for (;;) {
    co_await self->clock().sleep(std::chrono::seconds(kSyncInterval));
    if (self->stopped()) co_return;
  }
}

}  // namespace zel_rivo_revev::revev_challenge
