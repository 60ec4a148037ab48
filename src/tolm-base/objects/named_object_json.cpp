/*
 * Turns a device descriptor into a JSON object for display, with the id computed from the
 * descriptor on each call. Optional fields that are unset leave no key behind, apart from the
 * creation time.
 */
#include "tolm_base/objects/named_object_json.h"

#include <string>

#include "tolm_base/base/time.h"

namespace tolm_base::objects::object_impl {

namespace json = codec::json;

namespace {

// Values other than 0, 1 and 2 all read as "data", so a new category would appear under that name
// until it gets its own case.
std::string_view category_name(const ObjectId& id) {
  switch (id.object_category()) {
    case 0: return "standard";
    case 1: return "core";
    case 2: return "dec_app";
    default: return "data";
  }
}

}  // namespace

boost::json::value format_json(const DeviceDesc& desc) {
  json::JsonMap m;
  json::json_insert_number(m, "object_type", desc.obj_type);
  // The hash encoding logs its own failure at error level.
  auto id = desc.calculate_id();
  if (id) {
    json::json_insert_display(m, "object_id", *id);
    json::json_insert_text(m, "object_category", category_name(*id));
    json::json_insert_text(m, "object_type_code", debug_name(id->obj_type_code()));
  } else {
    // The error text takes the id's place under the same key; object_category and object_type_code
    // are then absent.
    json::json_insert_text(m, "object_id", id.error().to_string());
  }
  if (desc.dec_id) json::json_insert_display(m, "dec_id", *desc.dec_id);
  if (desc.ref_objects) json::json_insert_json_array(m, "ref_objects", *desc.ref_objects);
  if (desc.prev) json::json_insert_display(m, "prev", *desc.prev);
  if (desc.create_timestamp) json::json_insert_text(m, "create_timestamp", desc.create_timestamp->to_hex_string());
  // An unset create_time is formatted as 0, so the output looks the same as for a stored 0.
  json::json_insert_text(m, "create_time", base::time::halvo_time_format(desc.create_time.value_or(0)));
  if (desc.expired_time) json::json_insert_text(m, "expired_time", base::time::halvo_time_format(*desc.expired_time));
  if (desc.owner) json::json_insert_display(m, "owner", *desc.owner);
  if (desc.area) json::json_insert_json(m, "area", *desc.area);
  json::json_insert_json(m, "public_key", desc.public_key);
  json::json_insert_json(m, "content", desc.desc_content);
  return json::to_value(std::move(m));
}

}  // namespace tolm_base::objects::object_impl
