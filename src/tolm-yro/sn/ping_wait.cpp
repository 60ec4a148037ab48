#include "tolm_yro/sn/ping_wait.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolm_base/log/log.h"

namespace tolm_yro::sn {

namespace {

using Status = HalvoResult<SnStatus>;

// The one completion of a wait that may be answered from two sides (the
// clients, the bound); the second answer is dropped.
template <class Handler>
class Once {
 public:
  explicit Once(Handler h) : handler_(std::move(h)) {}
  void complete(Status r) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = boost::asio::get_associated_executor(*h);
    boost::asio::post(ex, [h = std::move(*h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
};

template <class Start>
boost::asio::awaitable<Status> await_status(Start start) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Status)>(
      [](auto handler, Start s) {
        auto once = std::make_shared<Once<decltype(handler)>>(std::move(handler));
        s([once](Status r) { once->complete(std::move(r)); });
      },
      boost::asio::use_awaitable, std::move(start));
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
