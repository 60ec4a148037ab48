// What the object stack's post endpoint reads from any peer: the tolm-
// headers and body of a post to "/non/", through the application as the
// listener hands it requests (the sending side's readers of the same bytes
// as an answer are the non_answers target). The input is "name: value"
// lines, a blank line, then the body. Anything is answered; what reaches a
// handler holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_headers.h"
#include "fuzz_quiet_log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/http_yro_server/http_listener.h"
#include "tolm_mini/stack/non_request_handler.h"

namespace {

namespace asio = boost::asio;

// Takes every device object posted from any DEC and checks what it got.
class Checking final : public tolm_lib::RouterHandler {
 public:
  tolm_lib::Task<tolm_lib::RouterHandlerPostObjectResult> call(
      const tolm_lib::RouterHandlerPostObjectRequest& r) override {
    const auto& object = r.request.object;
    // Only a decoded object whose computed id is the one named, of a
    // capped body, from a named remote device, reaches a handler.
    if (!object.object || object.object_raw.empty() || object.object_raw.size() > 65535) std::abort();
    auto id = object.object->calculate_id();
    if (!id.ok() || *id != object.object_id) std::abort();
    if (!r.request.common.source.zone.device) std::abort();
    co_return tolm_lib::RouterHandlerPostObjectResult{tolm_lib::RouterHandlerAction::Next, std::nullopt};
  }
};

struct Front {
  tolm_mini::http_yro_server::HttpListener listener;
  std::shared_ptr<tolm_lib::RouterHandlers> router = std::make_shared<tolm_lib::RouterHandlers>();
  Front() {
    tolm_base::ObjectId::Bytes b{};
    auto local = *tolm_base::DeviceId::try_from_vec(tolm_base::ObjectId(b).to_vec());
    auto zones = std::make_shared<tolm_mini::zone::ZoneManager>(local, tolm_base::ObjectId(b));
    (void)tolm_mini::stack::NONRequestHandler::register_on(listener.server(), zones,
                                                           tolm_lib::NONInputProtocol::HttpYro, router,
        // One static front takes every input: no post rate.
        std::make_shared<tolm_mini::stack::PostRateLimiter>(tolm_mini::stack::PostRateLimit{0, 0, 1}));
  }
};

asio::awaitable<void> run_once(const tolm_mini::http_yro_server::HttpApp& app, std::shared_ptr<Front> front,
                               tolm_asio::HttpServerRequest req, bool& done) {
  (void)front;
  auto answer = co_await app.respond(std::nullopt, std::move(req));
  if (!answer.ok()) std::abort();  // every route answers
  // Nothing succeeds: the handler declines whatever it takes.
  if (answer->status == 200) std::abort();
  if (answer->status == 204 && !answer->body.empty()) std::abort();

  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  static const auto front = [] {
    auto f = std::make_shared<Front>();
    for (uint16_t type = 0; type < 16; ++type) {
      // Every DEC the input may name is unknown here; the anonymous one is
      // what a post without tolm-dec-id carries.
      f->router->add_handler("check", tolm_lib::RequestSourceInfo::new_other_zone_dec(std::nullopt).dec, type,
                             tolm_lib::RouterHandlerAction::Default, std::make_shared<Checking>());
    }
    return f;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tolm_asio::HttpServerRequest req;
  req.method = "POST";
  req.target = "/non/";
  req.headers = fuzz_support::split_headers(in);
  req.body = std::string(in);

  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, run_once(*front->listener.handle(), front, std::move(req), done), asio::detached);
  ioc.run();
  if (!done) std::abort();
  return 0;
}
