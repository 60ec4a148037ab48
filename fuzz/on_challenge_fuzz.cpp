// The OnChallenge handler over arbitrary posted bytes, with a fake miner in
// place of the store: the bytes either fail to decode (and the miner is never
// called) or reach the miner as a challenge with a computable id, whose
// re-encoding is what the store would keep.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_quiet_log.h"
#include "zel_revev/revev/on_challenge.h"

namespace {

class FakeMiner final : public zel_revev::revev::ChallengeReceiver {
 public:
  zel_revev::revev::Task<void> on_challenge(tolm_rivo_client::RivoChallengeObject challenge,
                                            tolm_base::ObjectId) override {
    ++calls;
    if (!challenge.id().ok()) std::abort();
    auto stored = challenge.to_vec();
    if (!stored.ok()) std::abort();
    auto back = tolm_rivo_client::RivoChallengeObject::raw_decode(*stored);
    if (!back.ok() || !(back->first == challenge)) std::abort();
    (void)challenge.to_string();
    co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::SqliteError, "sql error: x info:select 1");
  }
  int calls = 0;
};

// A named coroutine rather than a lambda: GCC 12 gives a coroutine lambda
// inside an extern "C" function clashing assembler symbols.
boost::asio::awaitable<void> post_once(zel_revev::revev::OnChallengeHandler& handler,
                                       const tolm_lib::NONPostObjectInputRequest& request,
                                       const FakeMiner& miner, bool& done) {
  const tolm_lib::RouterHandlerPostObjectRequest routed{request, std::nullopt};
  auto r = co_await handler.call(routed);
  // The miner's store error reaches the peer without its SQL.
  if (miner.calls == 1 && (r.ok() || r.error().msg() != "challenge not handled")) std::abort();
  if (miner.calls == 0 && r.ok()) std::abort();
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  auto miner = std::make_shared<FakeMiner>();
  zel_revev::revev::OnChallengeHandler handler(miner);
  tolm_lib::NONPostObjectInputRequest request;
  request.object.object_raw.assign(data, data + size);
  tolm_base::ObjectId::Bytes device;
  device.fill(0x33);
  request.common.source.zone.device = *tolm_base::DeviceId::try_from_vec(tolm_base::ObjectId(device).to_vec());
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(ioc, post_once(handler, request, *miner, done), boost::asio::detached);
  ioc.run();
  if (!done || miner->calls > 1) std::abort();
  return 0;
}
