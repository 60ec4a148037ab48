#pragma once
// Awaiting the online state of the super-node ping clients from Asio code:
//
//   auto status = co_await sn::wait_online(stack->sn_client().ping());
//
// The callback forms of ping.h do the work underneath; the result is handed
// to the awaiting task on its own executor, never inline on the thread that
// settled the state. Kept apart from ping.h so that its users see no Asio.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolm_yro/sn/ping.h"
#include "tolm_yro/types/scheduler.h"

namespace tolm_yro::sn {

// Online or Offline once the set has settled; Interrupted "empty sn list"
// for an empty list or a set stopped meanwhile. The first wait on a fresh
// set starts its first client; later ones only wait.
boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClients> clients);
// One client's outcome; Interrupted "user canceled" once it is stopped.
boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClient> client);
// The set's wait with a bound of its own on the scheduler's clock: Offline
// (logged) once `bound` has passed without an answer. The SNs go on being
// tried behind it.
boost::asio::awaitable<HalvoResult<SnStatus>> wait_online(std::shared_ptr<PingClients> clients,
                                                          std::shared_ptr<types::Scheduler> scheduler,
                                                          Duration bound);

}  // namespace tolm_yro::sn
