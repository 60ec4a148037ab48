#pragma once
// Object (NON) requests over HTTP/1.1: the request headers whose names begin
// with "tolm-", the post-object body, and the success and error answers. The
// local object stack's front reads post-object requests in this form on
// "/non/" and "/non"; the owner program writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolm_asio/http_client.h"
#include "tolm_asio/http_server.h"
#include "tolm_base/base/result.h"
#include "tolm_lib/non_types.h"

namespace tolm_mini::stack::non_http {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kHandlerTarget = "tolm_mini::stack::non::handler";

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string encode_req_path(std::string_view path);
// The reverse; a bad escape or a result that is no UTF-8 is InvalidFormat.
[[nodiscard]] HalvoResult<std::string> decode_req_path(std::string_view text);

// The answer status of an error code, and the code a status stands for
// when the error body gives none.
unsigned status_of(HalvoErrorCode code);
HalvoErrorCode code_of_status(unsigned status);
// {"code":"<decimal wire code>","msg":"<message>"}
std::string error_json(const HalvoError& e);
tolm_asio::HttpServerResponse error_answer(const HalvoError& e);
// The error an answer that is no success stands for.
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
// the one the request names in tolm-source. A body whose object has another
// id than tolm-object-id is refused.
[[nodiscard]] HalvoResult<PostObject> decode_post_object(const tolm_asio::HttpServerRequest& req);
// 200, with tolm-object-id and the object's bytes when there is one.
tolm_asio::HttpServerResponse encode_post_answer(const tolm_lib::NONPostObjectInputResponse& resp);

// The HTTP request of a post-object to `base_url` + "/non/".
tolm_asio::HttpRequest encode_post_object(const std::string& base_url, const tolm_lib::NONPostObjectOutputRequest& req,
                                          const ObjectId& default_dec_id);
// The object of a success answer, if any; an error answer as its error.
[[nodiscard]] HalvoResult<tolm_lib::NONPostObjectOutputResponse> decode_post_answer(const tolm_asio::HttpResponse& resp);

}  // namespace tolm_mini::stack::non_http
