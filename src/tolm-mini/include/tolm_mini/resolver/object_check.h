#pragma once
// The check of an object that came from the meta chain (or from the noc,
// where the meta-chain client keeps what it fetched without checking
// signatures), by kind, before anything uses it:
//   - its computed id must be the id it was asked for (Unmatch);
//   - a Dir: nothing more. Its trust rests on the chain's name record that
//     names it, and its id binds every byte of its desc and body;
//   - a Device: its body signed by the device's own key, as the transport
//     takes devices (a device's owner signs its desc, which the zone search
//     checks on its own);
//   - a People or SimpleGroup without owner: its body signed by its own key;
//   - any other object that names an owner and has a body: its body signed
//     by the owner's key;
//   - anything else: its id alone (the desc is immutable and id-bound).
// A signature that does not match is InvalidSignature; a check that could
// not run passes its error on.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolm_mini/resolver/obj_verifier.h"

namespace tolm_mini::resolver {

inline constexpr std::string_view kCheckTarget = "tolm_mini::resolver::obj_check";

// Unmatch "object id not match: except=<id>, got=<id>" (logged).
[[nodiscard]] HalvoResult<void> check_object_id(const ObjectId& expected, const AnyNamedObject& object);

boost::asio::awaitable<HalvoResult<void>> check_object_by_kind(ObjectVerifier& verifier, const ObjectId& id,
                                                               std::shared_ptr<const AnyNamedObject> object);

}  // namespace tolm_mini::resolver
