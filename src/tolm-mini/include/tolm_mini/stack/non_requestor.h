#pragma once
// The sending side of object (NON) requests over HTTP: the request a get or
// a post goes out as (URL "http://<remote>/non/", the tolm- headers in the
// order a sender writes them, the body), and what its answer reads as. The
// requestor of the object stack sends these over a yro stream to vport 84
// of the target device; the codec is plain code over the requestors'
// message records.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_lib/non/def.h"
#include "tolm_lib/requestors.h"

namespace tolm_mini::stack {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kNonRequestorTarget = "tolm_mini::stack::non_requestor";
// The vport object requests go to.
inline constexpr uint16_t kNonServiceVport = 84;

class NONRequestor {
 public:
  // "http://" + remote + "/non/"; for a yro remote "<device id>:84".
  static std::string service_url(std::string_view remote_addr);

  // tolm-dec-id (the request's, else `default_dec_id`), tolm-req-path
  // (percent-encoded, when set), tolm-non-action, tolm-api-level,
  // tolm-target and tolm-source (when set), tolm-flags; each replaces an
  // earlier value of its name.
  static void encode_common_headers(tolm_lib::NONAction action, const tolm_lib::NONOutputRequestCommon& common,
                                    const ObjectId& default_dec_id, tolm_lib::HttpRequest& req);
  // GET, the common headers, tolm-object-id and, when set, tolm-inner-path
  // as it stands; an inner path that is no header value (a control byte)
  // is refused with InvalidParam before anything is built.
  [[nodiscard]] static HalvoResult<tolm_lib::HttpRequest> encode_get_object_request(
      std::string_view remote_addr, const tolm_lib::NONGetObjectOutputRequest& req, const ObjectId& default_dec_id);
  // POST, the common headers, tolm-object-id and the object's bytes as
  // "application/octet-stream".
  static tolm_lib::HttpRequest encode_post_object_request(std::string_view remote_addr,
                                                          const tolm_lib::NONPostObjectOutputRequest& req,
                                                          const ObjectId& default_dec_id);

  // A get's answer: on 2xx the required tolm-object-id, the body under it
  // (decoded and checked against the id unless empty), and the optional
  // tolm-attributes, tolm-object-update-time and tolm-object-expires-time;
  // any other status is the error the answer stands for (logged).
  static boost::asio::awaitable<HalvoResult<tolm_lib::NONGetObjectOutputResponse>> decode_get_object_response(
      tolm_lib::HttpResponse resp, ObjectId object_id);
  // A post's answer: 204 is the error its body gives, Ok for an empty one
  // (logged at info); any other 2xx the object under an optional
  // tolm-object-id, always decoded and checked; any other status the error
  // the answer stands for (logged).
  static boost::asio::awaitable<HalvoResult<tolm_lib::NONPostObjectOutputResponse>> decode_post_object_response(
      tolm_lib::HttpResponse resp, ObjectId object_id);
};

}  // namespace tolm_mini::stack
