/*
 * Takes challenges posted by peers, checks that they can be used, and passes them to a
 * ChallengeReceiver with the id of the sending device. A request has to decode, have an id of its
 * own and name a source device before the receiver sees it. Failures are logged in full locally,
 * while errors from decoding or from the receiver go back through peer_error, which shortens or
 * replaces their text.
 */
#include "zel_revev/revev/on_challenge.h"

#include <fmt/core.h>

#include "tolm_base/log/log.h"

namespace zel_revev::revev {

using tolm_base::HalvoErrorCode;

void OnChallengeHandler::register_on(tolm_lib::RouterHandlers& handlers, ObjectId dec_id,
                                     std::shared_ptr<ChallengeReceiver> revev) {
  handlers.add_handler(std::string(kId), dec_id, tolm_rivo_client::kRivoChallengeObjType,
                       tolm_lib::RouterHandlerAction::Default,
                       std::make_shared<OnChallengeHandler>(std::move(revev)));
}

// Keeps the error code as it is and only rewrites the text. Kinds outside the listed ones, such as
// SQL or I/O errors, can carry statements or paths, so their text is replaced by a fixed one.
HalvoError OnChallengeHandler::peer_error(const HalvoError& e) {
  constexpr size_t kMaxText = 200;
  std::string_view msg = e.msg();
  std::string text;
  switch (e.code().kind()) {
    // Texts of the challenge handling's own decisions and of the codec name
    // ids, fields and counts only; what precedes " msg:" is a source
    // position.
    case HalvoErrorCode::DecError:
    case HalvoErrorCode::InvalidData:
    case HalvoErrorCode::InvalidParam:
    case HalvoErrorCode::InvalidFormat:
    case HalvoErrorCode::ErrorState:
    case HalvoErrorCode::OutOfLimit:
    case HalvoErrorCode::Timeout:
    case HalvoErrorCode::Unmatch:
    case HalvoErrorCode::NotMatch: {
      // This marker is tried first because such a text can also contain " msg:", which should
      // stay: "x app_code_err:E msg:m" becomes "E msg:m". The offsets 14 and 5 are the marker
      // lengths with their leading space, so they must change along with the markers.
      if (auto at = msg.find(" app_code_err:"); at != std::string_view::npos) {
        msg = msg.substr(at + 14);
      } else if (auto m = msg.rfind(" msg:"); m != std::string_view::npos) {
        msg = msg.substr(m + 5);
      }
      text = std::string(msg.substr(0, kMaxText));
      break;
    }
    default:
      text = "challenge not handled";
      break;
  }
  return HalvoError(e.code(), std::move(text));
}

Task<tolm_lib::RouterHandlerPostObjectResult> OnChallengeHandler::call(
    const tolm_lib::RouterHandlerPostObjectRequest& routed) {
  const tolm_lib::NONPostObjectInputRequest& request = routed.request;
  const std::string id = request.object.object_id.to_string();
  const std::string from = request.common.source.to_string();
  TOLM_INFO(kRevevTarget, "OnChallenge, id={}, from={}", id, from);

  auto decoded = tolm_rivo_client::RivoChallengeObject::raw_decode(request.object.object_raw);
  if (decoded.ok()) {
    // A challenge without an id cannot be stored or proved.
    auto own_id = decoded->first.id();
    // Storing the id's failure in decoded lets one branch below log and answer both cases.
    if (!own_id.ok()) decoded = std::move(own_id).error();
  }
  if (!decoded.ok()) {
    TOLM_INFO(kRevevTarget, "OnChallenge failed, id={}, from={}, err=decode challenge {}", id, from,
              decoded.error().to_string());
    co_return peer_error(decoded.error());
  }
  const auto& device = request.common.source.zone.device;
  if (!device) {
    HalvoError e(HalvoErrorCode::InvalidParam, "OnChallenge: the request names no source device");
    TOLM_INFO(kRevevTarget, "OnChallenge failed, id={}, from={}, err={}", id, from, e.to_string());
    co_return e;
  }
  auto challenge = std::move(decoded->first);
  auto result = co_await revev_->on_challenge(std::move(challenge), *device);
  if (!result.ok()) {
    TOLM_INFO(kRevevTarget, "OnChallenge failed, id={}, from={}, err=delegate {}", id, from,
              result.error().to_string());
    co_return peer_error(result.error());
  }
  tolm_lib::RouterHandlerPostObjectResult ok;
  ok.action = tolm_lib::RouterHandlerAction::Response;
  // The response is set but carries no object: success tells the peer only that the challenge was
  // accepted.
  ok.response = HalvoResult<tolm_lib::NONPostObjectInputResponse>(tolm_lib::NONPostObjectInputResponse{});
  co_return ok;
}

}  // namespace zel_revev::revev
