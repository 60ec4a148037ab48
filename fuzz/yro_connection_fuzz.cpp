// Any bytes as a peer's side of a yro stream into the listener's connection
// serving (the stream adapter, Beast's request parser, the object stack's
// application with its post endpoint): bad heads, chunked bodies, several
// requests in a row, in pieces whose size the input's first byte sets. The
// serving ends; what it wrote reads back as whole HTTP/1.1 answers, no
// 1xx, 204 or 304 with a body; and no request reaches a handler but from
// the stream's remote device, whatever tolm-remote-device it carried.
//
// Speed (about 300 inputs a second), by design: every input runs the whole
// front, Beast's parser, the application and the reading back of every
// answer, over a stream that gives at most one piece per read, each behind
// a Pending whose wake-up goes through the context; libFuzzer's feature
// bookkeeping takes a fifth of the time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_poll_stream.h"
#include "fuzz_quiet_log.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_mini/http_yro_server/http_yro_listener.h"
#include "tolm_mini/stack/non_request_handler.h"

namespace {

namespace asio = boost::asio;
using fuzz_support::Scripted;

tolm_base::DeviceId device_of(uint8_t b) {
  tolm_base::ObjectId::Bytes bytes{};
  bytes.fill(b);
  bytes[0] = 0;
  return *tolm_base::DeviceId::try_from_vec(tolm_base::ObjectId(bytes).to_vec());
}

const tolm_base::DeviceId& remote() {
  static const auto id = device_of(0x22);
  return id;
}

class Checking final : public tolm_lib::RouterHandler {
 public:
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& r) override {
    if (r.request.common.source.zone.device != remote()) std::abort();
    co_return tolm_lib::RouterHandlerPostObjectResult{tolm_lib::RouterHandlerAction::Next, std::nullopt};
  }
};

struct Front {
  tolm_mini::http_yro_server::HttpListener listener;
  std::shared_ptr<tolm_lib::RouterHandlers> router = std::make_shared<tolm_lib::RouterHandlers>();
  Front() {
    const auto local = device_of(0x11);
    auto zones = std::make_shared<tolm_mini::zone::ZoneManager>(local, local.object_id());
    (void)tolm_mini::stack::NONRequestHandler::register_on(listener.server(), zones,
                                                           tolm_lib::NONInputProtocol::HttpYro, router,
        // One static front takes every input: no post rate.
        std::make_shared<tolm_mini::stack::PostRateLimiter>(tolm_mini::stack::PostRateLimit{0, 0, 1}));
    for (uint16_t type = 0; type < 16; ++type) {
      router->add_handler("check", tolm_lib::RequestSourceInfo::new_other_zone_dec(std::nullopt).dec, type,
                          tolm_lib::RouterHandlerAction::Default, std::make_shared<Checking>());
    }
  }
};

bool bodiless(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

asio::awaitable<void> serve(std::shared_ptr<Scripted> in, std::shared_ptr<const tolm_mini::http_yro_server::HttpApp> app,
                            bool& done) {
  (void)co_await tolm_mini::http_yro_server::serve_yro_connection(
      in, tolm_mini::http_yro_server::RequestRemote{remote(), 84}, "TempSeq(1)", std::move(app), {});
  // Every answer written reads back whole.
  auto& ctx = static_cast<asio::io_context&>(
      asio::query((co_await asio::this_coro::executor), asio::execution::context));
  const std::string written = in->written();
  auto out = std::make_shared<Scripted>(ctx, written, written.size() + 1);
  while (out->consumed() < written.size()) {
    auto head = co_await tolm_lib::read_response_head(out);
    if (!head.ok()) std::abort();
    auto body = co_await head->read_body(1 << 20);
    if (!body.ok()) std::abort();
    if (bodiless(head->status) && !body->empty()) std::abort();
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  static const auto front = std::make_shared<Front>();
  asio::io_context ctx;
  auto in = std::make_shared<Scripted>(ctx, std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                       size_t{data[0]} * 4 + 1);
  bool done = false;
  asio::co_spawn(ctx, serve(in, front->listener.handle(), done), asio::detached);
  ctx.run();
  if (!done) std::abort();
  return 0;
}
