#pragma once
// JSON forms of a desc and of a whole object, for the log (nothing reads them
// back). Only the Device desc has one: the object stack writes the local
// device this way when it loads it. Kept apart from the codec headers so that
// their users do not compile the JSON library.
//
// Device desc, members in key order: "object_type", "object_id",
// "object_category", "object_type_code" (both from the id computed from the
// desc now), "dec_id", "ref_objects", "prev", "create_timestamp" (each when
// set), "create_time" (always; unset reads "0"), "expired_time", "owner",
// "area" (when set), "public_key", "content".
//
// Whole object: "desc", and "body", "signs" (when either list is set) and
// "nonce" (decimal) when present.

#include <boost/json/value.hpp>

#include "tolm_base/base/debug_text.h"
#include "tolm_base/codec/json_format.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_base/objects/object_mut_body_json.h"

namespace tolm_base::objects::object_impl {

// Never fails. A desc without an id (one read without its key) shows the
// hashing error's text as its "object_id" and no category or type code: the
// object stack logs what it loaded from a local file, and that file must not
// stop the daemon.
boost::json::value format_json(const DeviceDesc& desc);

template <NamedObjectType O>
  requires codec::json::JsonFormat<typename O::DescType> &&
           codec::json::JsonFormat<typename NamedObjectBase<O>::BodyType>
boost::json::value format_json(const NamedObjectBase<O>& obj) {
  namespace json = codec::json;
  json::JsonMap m;
  m.insert_or_assign("desc", format_json(obj.desc));
  if (obj.body) m.insert_or_assign("body", format_json(*obj.body));
  if (obj.signs.desc_signs() || obj.signs.body_signs()) json::json_insert_json(m, "signs", obj.signs);
  if (obj.nonce) json::json_insert_text(m, "nonce", tolm_base::base::debug::detail::u128_decimal(*obj.nonce));
  return json::to_value(std::move(m));
}

}  // namespace tolm_base::objects::object_impl
