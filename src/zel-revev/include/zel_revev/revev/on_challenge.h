#pragma once
// The router handler through which challenge objects of the storage-guarantee
// service reach the miner: it decodes the posted object and hands it, with
// the id of the device that sent it, to the miner's challenge handling,
// which it reaches through ChallengeReceiver (the miner object implements
// it). The outcome is the answer to the peer: success without an object, or
// the error with its code and a short text; what the full error says (SQL,
// paths, source positions) stays in the local log.

#include <memory>

#include "tolm_lib/router_handlers.h"
#include "tolm_rivo_client/contracts/objects.h"

namespace zel_revev::revev {

using tolm_base::HalvoError;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
using tolm_lib::Task;

inline constexpr std::string_view kRevevTarget = "zel_revev::revev";

class ChallengeReceiver {
 public:
  virtual ~ChallengeReceiver() = default;
  virtual Task<void> on_challenge(tolm_rivo_client::RivoChallengeObject challenge, ObjectId source) = 0;
};

class OnChallengeHandler final : public tolm_lib::RouterHandler {
 public:
  static constexpr std::string_view kId = "OnChallenge";

  explicit OnChallengeHandler(std::shared_ptr<ChallengeReceiver> revev) : revev_(std::move(revev)) {}

  // Adds the handler to the registry for challenge objects (type 0x800B)
  // of the service `dec_id`.
  static void register_on(tolm_lib::RouterHandlers& handlers, tolm_base::ObjectId dec_id,
                          std::shared_ptr<ChallengeReceiver> revev);

  Task<tolm_lib::RouterHandlerPostObjectResult> call(const tolm_lib::RouterHandlerPostObjectRequest& routed) override;

  // The error as the peer gets it: the code, and the text only where it is
  // our own short decision text; other texts become a generic one.
  static HalvoError peer_error(const HalvoError& e);

 private:
  std::shared_ptr<ChallengeReceiver> revev_;
};

}  // namespace zel_revev::revev
