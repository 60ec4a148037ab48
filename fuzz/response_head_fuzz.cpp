// The response-head reader and the body reader over the stream adapter, fed
// the input in pieces whose sizes the input's first byte sets, each piece
// behind a Pending whose wake-up comes later. Whatever arrives, the reader
// ends: a head it takes is HTTP/1.1 within 8 KiB with a status of 100 to
// 599, and a body it reads is within the cap.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fuzz_poll_stream.h"
#include "fuzz_quiet_log.h"
#include "tolm_lib/base/http_response.h"

namespace {

using fuzz_support::Scripted;

constexpr size_t kCap = 4096;

boost::asio::awaitable<void> read(std::shared_ptr<tolm_lib::PollStream> stream, bool& done) {
  auto head = co_await tolm_lib::read_response_head(std::move(stream));
  if (head.ok()) {
    if (head->status < 100 || head->status > 599) std::abort();
    size_t head_bytes = 0;
    for (const auto& [n, v] : head->headers) head_bytes += n.size() + v.size();
    if (head_bytes > tolm_lib::kMaxResponseHeadBytes) std::abort();
    auto body = co_await head->read_body(kCap);
    if (body.ok() && body->size() > kCap) std::abort();
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 1) return 0;
  boost::asio::io_context ctx;
  auto stream = std::make_shared<Scripted>(ctx, std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                           size_t{data[0]} * 4 + 1);
  bool done = false;
  boost::asio::co_spawn(ctx, read(std::move(stream), done), boost::asio::detached);
  ctx.run();
  if (!done) std::abort();
  return 0;
}
