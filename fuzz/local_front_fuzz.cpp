// What the local object stack's front reads from any client: the tolm-
// headers and body of a post to "/non/", the escaped request path, and the
// answer the owner program reads back. The input is "name: value" lines, a
// blank line, then the body. Anything fails cleanly; what is taken holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_headers.h"
#include "fuzz_quiet_log.h"
#include "tolm_base/objects/any_named_object.h"
#include "tolm_lib/base/requestor_helper.h"
#include "tolm_mini/stack/non_http.h"

namespace {

namespace non_http = tolm_mini::stack::non_http;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tolm_asio::HttpServerRequest req;
  req.method = "POST";
  req.target = "/non/";
  req.headers = fuzz_support::split_headers(in);
  req.body = std::string(in);

  auto post = non_http::decode_post_object(req);
  if (post.ok()) {
    // A post is only taken with its body whole, and a body's object has the
    // id the headers name.
    const auto& object = post->request.object;
    if (object.object_raw.size() != req.body.size()) std::abort();
    if (object.object_raw.empty() != !post->obj_type.has_value()) std::abort();
    if (!object.object_raw.empty()) {
      auto decoded = tolm_base::AnyNamedObject::raw_decode(object.object_raw);
      if (!decoded.ok() || !decoded->first.calculate_id().ok() || *decoded->first.calculate_id() != object.object_id) {
        std::abort();
      }
    }
    if (!post->request.common.source.zone.device) std::abort();
  }

  // The path escape reads back what it wrote.
  for (const auto& [name, value] : req.headers) {
    auto decoded = tolm_lib::RequestorHelper::decode_encoded_header_value(name, value);
    if (!decoded.ok()) continue;
    auto again = tolm_lib::RequestorHelper::decode_encoded_header_value(
        name, tolm_lib::RequestorHelper::percent_encode(*decoded));
    if (!again.ok() || *again != *decoded) std::abort();
  }

  // The same bytes as an answer, its status from the body's first byte.
  tolm_asio::HttpResponse resp;
  resp.status = req.body.empty() ? 200 : 100 + static_cast<uint8_t>(req.body[0]) * 2;
  resp.headers = req.headers;
  resp.body = req.body;
  auto answer = non_http::decode_post_answer(resp);
  if (answer.ok() && answer->object && answer->object->object_raw.size() != resp.body.size()) std::abort();
  return 0;
}
