#pragma once
// The sending side of object (NON) requests over HTTP: the request a get or
// a post goes out as (URL "http://<remote>/non/", the tolm- headers in the
// order a sender writes them, the body), and what its answer reads as; and
// the object stack's requestor, which gets an object from the noc first and
// else from the target device, and posts objects to their target device,
// over a yro stream to vport 84 of that device. The requestor keeps nothing
// between calls: each forwarded call builds its own requestor and stream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/result.h"
#include "tolm_lib/base/http_requestor.h"
#include "tolm_lib/base/http_response.h"
#include "tolm_lib/non/def.h"
#include "tolm_lib/requestors.h"
#include "tolm_mini/yro_store/noc.h"
#include "tolm_yro/sn/device_cache.h"
#include "tolm_yro/stack/yro_stack.h"

namespace tolm_mini::stack {

using tolm_base::HalvoResult;
using tolm_base::ObjectId;

inline constexpr std::string_view kNonRequestorTarget = "tolm_mini::stack::non_requestor";
// The vport object requests go to.
inline constexpr uint16_t kNonServiceVport = 84;

class NONRequestor final : public tolm_lib::NONRequestorInterface {
 public:
  // A forwarded request: at most 2 retries of a connect that failed
  // (2 s, then 4 s later), each attempt within 600 s.
  static constexpr uint32_t kForwardRetries = 2;
  static constexpr std::chrono::seconds kForwardTimeout{600};

  // `devices` finds a target's description (the stack's device manager);
  // `dec_id` goes out as tolm-dec-id where a request names none. The
  // forwarded requests wait on `timer` (the steady clock by default).
  NONRequestor(tolm_yro::stack::YroStackRef stack, std::shared_ptr<tolm_yro::sn::OuterDeviceCache> devices,
               std::shared_ptr<yro_store::noc::NocStore> noc, ObjectId dec_id, tolm_base::DeviceId local_device,
               std::shared_ptr<tolm_lib::RequestorTimer> timer = nullptr);

  // The noc's object when it has it, sending nothing; else, for a target
  // other than this device, the target's answer; else NotFound "noc get
  // object but not found: <id>". A target that is no device id is
  // InvalidParam before anything is sent.
  tolm_lib::Task<tolm_lib::NONGetObjectOutputResponse> get_object(tolm_lib::NONGetObjectOutputRequest req) override;
  // To the request's target device, always over yro (this device too); a
  // post without a target is InvalidParam.
  tolm_lib::Task<tolm_lib::NONPostObjectOutputResponse> post_object(tolm_lib::NONPostObjectOutputRequest req) override;
  // The retrying requestor to vport 84 of the target, whose description the
  // device cache finds (NotFound, logged, when it does not; Unmatch when the
  // description found is of another id).
  tolm_lib::Task<std::unique_ptr<tolm_lib::HttpRequestor>> get_forward_requestor(tolm_base::DeviceId target) const;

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

 private:
  tolm_yro::stack::YroStackRef stack_;
  std::shared_ptr<tolm_yro::sn::OuterDeviceCache> devices_;
  std::shared_ptr<yro_store::noc::NocStore> noc_;
  ObjectId dec_id_;
  tolm_base::DeviceId local_;
  std::shared_ptr<tolm_lib::RequestorTimer> timer_;
};

}  // namespace tolm_mini::stack
