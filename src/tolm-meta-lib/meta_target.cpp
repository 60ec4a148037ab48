/*
 * Maps the process channel to a default target and gives each target its text form.
 */
#include "tolm_meta_lib/meta_target.h"

#include "tolm_base/base/channel.h"

namespace tolm_meta_lib::meta_target {

MetaTarget MetaTarget::from_channel() {
  switch (tolm_base::get_channel()) {
    case tolm_base::TolmChannel::Nightly: return {Dev, {}, {}};
    case tolm_base::TolmChannel::Beta: return {Test, {}, {}};
    // Stable breaks out to the Formal return below, which also serves a channel value outside the
    // three cases.
    case tolm_base::TolmChannel::Stable: break;
  }
  return {Formal, {}, {}};
}

std::string MetaTarget::to_string() const {
  switch (kind) {
    case Dev: return "dev";
    case Test: return "test";
    case Formal: return "formal";
    case Custom: break;
  }
  return "meta: " + meta_url + ", spv: " + spv_url;
}

}  // namespace tolm_meta_lib::meta_target
