/*
 * Converts a person's body content to and from its protobuf message, and the work mode to and from
 * the text stored there. Ids travel in raw encoded form, and an absent optional stays absent both
 * ways. The first failing field ends a conversion with its error.
 */
#include "tolm_base/objects/people.h"

#include <fmt/core.h>

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::people::PeopleBodyContent> {
  using Message = PeopleBodyProto;

  static HalvoResult<PeopleBodyProto> transform(const objects::people::PeopleBodyContent& c) {
    PeopleBodyProto m;
    HALVO_TRY(m.ood_list, raw_list(c.ood_list));
    m.name = c.name;
    if (c.icon) {
      HALVO_TRY(m.icon, raw_field(*c.icon));
    }
    if (c.ood_work_mode) m.ood_work_mode = std::string(objects::people::to_string(*c.ood_work_mode));
    return m;
  }

  // Consumes the message, since the name is moved out of it. An unknown work mode fails the whole
  // body instead of falling back to a default.
  static HalvoResult<objects::people::PeopleBodyContent> transform(PeopleBodyProto&& m) {
    objects::people::PeopleBodyContent c;
    HALVO_TRY(c.ood_list, from_raw_list<DeviceId>(m.ood_list));
    c.name = std::move(m.name);
    if (m.icon) {
      HALVO_TRY(c.icon, from_raw_field<objects::file::FileId>(*m.icon));
    }
    if (m.ood_work_mode) {
      HALVO_TRY(c.ood_work_mode, objects::people::ood_work_mode_from_str(*m.ood_work_mode));
    }
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::people {

// Any value other than ActiveStandby gives "standalone".
std::string_view to_string(OODWorkMode m) {
  return m == OODWorkMode::ActiveStandby ? "active-standby" : "standalone";
}

// The match is exact, including case, so these literals must equal those in to_string.
HalvoResult<OODWorkMode> ood_work_mode_from_str(std::string_view text) {
  if (text == "standalone") return OODWorkMode::Standalone;
  if (text == "active-standby") return OODWorkMode::ActiveStandby;
  std::string msg = fmt::format("unknown OODWorkMode: {}", log::quote_cut(text));
  TOLM_ERROR(kPeopleTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::UnSupport, std::move(msg));
}

HALVO_PROTOBUF_CONTENT_CODEC(PeopleBodyContent)

}  // namespace tolm_base::objects::people
