/*
 * Converts the two group body contents to and from their protobuf messages, with one
 * ProtobufTransform specialization per content and one overload per direction. Ids travel as raw
 * bytes: encoding flattens them, decoding parses them back, and the first one that fails to parse
 * ends the decode with its error. The specializations stand ahead of the codec macros because a
 * specialization has to be declared before its first use.
 */
#include "tolm_base/objects/group.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"

namespace tolm_base::codec::protobuf {

namespace {

// A nested message without its id reads as zero bytes and fails as a short id.
HalvoResult<ObjectId> member_id(const std::vector<uint8_t>& bytes) { return from_raw_field<ObjectId>(bytes); }

}  // namespace

template <>
struct ProtobufTransform<objects::group::SimpleGroupBodyContent> {
  using Message = SimpleGroupBodyProto;

  static HalvoResult<SimpleGroupBodyProto> transform(const objects::group::SimpleGroupBodyContent& c) {
    SimpleGroupBodyProto m;
    HALVO_TRY(m.members, raw_list(c.members));
    HALVO_TRY(m.ood_list, raw_list(c.ood_list));
    // An unset mode leaves the message field unset, so absence survives a round trip.
    if (c.ood_work_mode) m.ood_work_mode = std::string(objects::people::to_string(*c.ood_work_mode));
    return m;
  }

  static HalvoResult<objects::group::SimpleGroupBodyContent> transform(SimpleGroupBodyProto&& m) {
    objects::group::SimpleGroupBodyContent c;
    HALVO_TRY(c.members, from_raw_list<ObjectId>(m.members));
    HALVO_TRY(c.ood_list, from_raw_list<DeviceId>(m.ood_list));
    if (m.ood_work_mode) {
      // The mode travels as text; a string the parser rejects fails the whole decode rather than
      // falling back to a default.
      HALVO_TRY(c.ood_work_mode, objects::people::ood_work_mode_from_str(*m.ood_work_mode));
    }
    return c;
  }
};

template <>
struct ProtobufTransform<objects::group::OrgBodyContent> {
  using Message = OrgBodyProto;

  static HalvoResult<OrgBodyProto> transform(const objects::group::OrgBodyContent& c) {
    OrgBodyProto m;
    for (const auto& mem : c.members) m.members.push_back({mem.id.to_vec(), transform_u32(mem.right), mem.shares});
    for (const auto& d : c.directors) m.directors.push_back({d.id.to_vec(), transform_u32(d.right)});
    m.total_equity = c.total_equity;
    return m;
  }

  static HalvoResult<objects::group::OrgBodyContent> transform(OrgBodyProto&& m) {
    objects::group::OrgBodyContent c;
    // Rights are 8-bit; the low byte of a wider value is kept, as peers expect.
    for (const auto& mem : m.members) {
      HALVO_TRY(auto id, member_id(mem.id));
      // A right of 0x0102 is stored as 0x02, and encoding the result writes 2, so a wide value
      // changes on a round trip.
      c.members.push_back({id, static_cast<uint8_t>(mem.right), mem.shares});
    }
    for (const auto& d : m.directors) {
      HALVO_TRY(auto id, member_id(d.id));
      c.directors.push_back({id, static_cast<uint8_t>(d.right)});
    }
    c.total_equity = m.total_equity;
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::group {

HALVO_PROTOBUF_CONTENT_CODEC(SimpleGroupBodyContent)
HALVO_PROTOBUF_CONTENT_CODEC(OrgBodyContent)

}  // namespace tolm_base::objects::group
