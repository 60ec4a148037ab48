#pragma once
// Object (NON) requests over HTTP/1.1 as the local object stack's front and
// the owner program speak them: the post-object request with its "tolm-"
// headers and body, and the success and error answers, built on the
// object-stack client library's header and error codecs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolm_asio/http_client.h"
#include "tolm_asio/http_server.h"
#include "tolm_base/base/result.h"
#include "tolm_lib/non/def.h"

namespace tolm_mini::stack::non_http {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kHandlerTarget = "tolm_mini::stack::non::handler";

// The answer for an error, and the error an answer that is no success
// stands for (its body already read).
tolm_asio::HttpServerResponse error_answer(const HalvoError& e);
HalvoError error_of_answer(const tolm_asio::HttpResponse& resp);

// A post-object request as read from the wire: the typed request, the DEC
// app id it is addressed to and the posted object's type code (none when the
// body is empty).
struct PostObject {
  tolm_lib::NONPostObjectInputRequest request;
  std::optional<ObjectId> dec_id;
  std::optional<uint16_t> obj_type;
};
// Reads the headers and the body of a post to "/non/"; the source device is
// the one the request names in tolm-source (the front is on loopback TCP,
// where no stream names the peer). A body whose object has another id than
// tolm-object-id is refused (Unmatch).
[[nodiscard]] HalvoResult<PostObject> decode_post_object(const tolm_asio::HttpServerRequest& req);
// 200, with tolm-object-id and the object's bytes when there is one.
tolm_asio::HttpServerResponse encode_post_answer(const tolm_lib::NONPostObjectInputResponse& resp);

// The HTTP request of a post-object to `base_url` + "/non/", its headers in
// the order a sender writes them (every value is an id, a number, a wire
// text or percent-encoded, so none can carry a control byte).
tolm_asio::HttpRequest encode_post_object(const std::string& base_url, const tolm_lib::NONPostObjectOutputRequest& req,
                                          const ObjectId& default_dec_id);
// The object of a success answer, if any (decoded and checked against its
// tolm-object-id); a 204 or an error answer as its error.
[[nodiscard]] HalvoResult<tolm_lib::NONPostObjectOutputResponse> decode_post_answer(const tolm_asio::HttpResponse& resp);

}  // namespace tolm_mini::stack::non_http
