// What the sending side reads of any answer to a get or a post: the first
// two bytes are the status (big-endian, modulo 1000), then "name: value"
// lines, a blank line and the body. Whatever comes, the readers end; a
// success holds only what the answer carried: the whole body under its
// tolm-object-id, decoded with that very id when it is not empty, and the
// numeric headers as the decimal texts they were; a 204 or a status
// outside 2xx is an error, of the status's kind unless the body is a
// peer's error object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_headers.h"
#include "fuzz_quiet_log.h"
#include "tolm_base/codec/json_codec.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/stack/non_requestor.h"

namespace {

namespace asio = boost::asio;
using tolm_lib::RequestorHelper;

bool decimal_is(const tolm_asio::HttpHeaders& headers, std::string_view name, std::optional<uint64_t> got) {
  const std::string* text = RequestorHelper::last_header(headers, name);
  if (!got) return text == nullptr;
  if (!text) return false;
  // Leading zeros are digits like any other.
  std::string_view digits = *text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits == std::to_string(*got);
}

asio::awaitable<void> run_once(unsigned status, tolm_asio::HttpHeaders headers, std::string body, bool& done) {
  const tolm_base::ObjectId asked;
  const bool success = status >= 200 && status <= 299;
  auto got = co_await tolm_mini::stack::NONRequestor::decode_get_object_response(
      tolm_lib::HttpResponse::whole(status, headers, body), asked);
  if (got.ok()) {
    if (!success) std::abort();
    const auto& o = got->object;
    if (o.object_raw.size() != body.size()) std::abort();
    if (!o.object_raw.empty() && (!o.object || *o.object->calculate_id() != o.object_id)) std::abort();
    if (!decimal_is(headers, tolm_lib::kHeaderAttributes, got->attr)) std::abort();
    if (!decimal_is(headers, tolm_lib::kHeaderObjectUpdateTime, got->object_update_time)) std::abort();
    if (!decimal_is(headers, tolm_lib::kHeaderObjectExpiresTime, got->object_expires_time)) std::abort();
  }
  auto posted = co_await tolm_mini::stack::NONRequestor::decode_post_object_response(
      tolm_lib::HttpResponse::whole(status, headers, body), asked);
  if (posted.ok()) {
    if (!success || status == 204) std::abort();
    if (posted->object && (!posted->object->object || posted->object->object_raw.size() != body.size())) std::abort();
  }
  if (!success && body.size() <= tolm_lib::kMaxErrorBodyBytes) {
    const auto e = co_await tolm_lib::error_from_resp(tolm_lib::HttpResponse::whole(status, headers, body));
    // Without a peer's error object in the body, the status names the kind.
    if (!tolm_base::codec::json::error_from_json_text(body).ok() &&
        e.code() != RequestorHelper::status_to_error_code(status)) {
      std::abort();
    }
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  const unsigned status = ((unsigned{data[0]} << 8) | data[1]) % 1000;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  auto headers = fuzz_support::split_headers(in);
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, run_once(status, std::move(headers), std::string(in), done), asio::detached);
  ioc.run();
  if (!done) std::abort();
  return 0;
}
