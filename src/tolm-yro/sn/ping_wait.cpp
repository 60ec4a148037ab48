#include "tolm_yro/sn/ping_wait.h"

#include <atomic>

#include "tolm_asio/callback_wait.h"
#include "tolm_base/log/log.h"

namespace tolm_yro::sn {

namespace {

using Status = HalvoResult<SnStatus>;

// A wait may be answered from two sides (the clients, the bound); the
// bridge keeps the first answer. A cancelled wait ends as a stopped set's.
template <class Start>
boost::asio::awaitable<Status> await_status(Start start) {
  auto r = co_await tolm_asio::await_callback<Status>(std::move(start));
  if (!r) co_return HalvoError(tolm_base::HalvoErrorCode::Interrupted, "user canceled");
  co_return std::move(*r);
}

}  // namespace

boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClients> clients) {
  return await_status([clients](PingClients::StatusDone done) { clients->wait_online(std::move(done)); });
}

boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClient> client) {
  return await_status([client](PingClient::StatusDone done) { client->wait_online(std::move(done)); });
}

boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClients> clients,
                                                          std::shared_ptr<types::Scheduler> scheduler,
                                                          Duration bound) {
  return await_status([clients, scheduler, bound](PingClients::StatusDone done) {
    // Either side may answer first and only the first counts; the bound
    // holds the set only weakly, so a replaced set goes with its owner.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [answered, done](Status r) {
      if (!answered->exchange(true)) done(std::move(r));
    };
    std::weak_ptr<PingClients> weak = clients;
    scheduler->call_after(bound, [answered, done, weak, bound] {
      if (answered->exchange(true)) return;
      if (auto c = weak.lock())
        TOLM_WARN(kPingClientsTarget, "{} wait online no answer in {} ms, going on offline", c->to_string(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
      done(SnStatus::Offline);
    });
    clients->wait_online(answer);
  });
}

}  // namespace tolm_yro::sn
