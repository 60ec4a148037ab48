#pragma once
// The JSON form of a mutable body, for bodies whose content has one (the
// Device body). Kept apart from object_mut_body.h so that the codec's users
// do not compile the JSON library.
//
// Members in key order: "content" (the content's form), "prev_version" (hex,
// when present), "update_time" (halvo_time_format), "user_data" (hex, when
// present; present-but-empty gives "").

#include <boost/json/value.hpp>

#include "tolm_base/base/time.h"
#include "tolm_base/codec/json_format.h"
#include "tolm_base/objects/object_mut_body.h"

namespace tolm_base::objects::object {

template <class B, ObjectType O>
  requires codec::json::JsonFormat<B>
boost::json::value format_json(const ObjectMutBody<B, O>& body) {
  namespace json = codec::json;
  json::JsonMap m;
  if (body.prev_version) json::json_insert_text(m, "prev_version", body.prev_version->to_hex_string());
  json::json_insert_text(m, "update_time", base::time::halvo_time_format(body.update_time));
  m.insert_or_assign("content", json::format_json(body.content));
  if (body.user_data) json::json_insert_hex(m, "user_data", *body.user_data);
  return json::to_value(std::move(m));
}

}  // namespace tolm_base::objects::object
