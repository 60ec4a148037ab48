/*
 * Converts a directory body to and from its protobuf message. The body holds either the id of one
 * chunk or a map from object ids to byte values, and the message's type field tells the decoder
 * which of the two to read.
 */
#include "tolm_base/objects/dir.h"

#include "tolm_base/codec/protobuf/protobuf_helper.h"
#include "tolm_base/codec/protobuf/raw_fields.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::protobuf {

template <>
struct ProtobufTransform<objects::dir::DirBodyContent> {
  using Message = DirBodyProto;

  static HalvoResult<DirBodyProto> transform(const objects::dir::DirBodyContent& c) {
    DirBodyProto m;
    // The chunk form returns early and leaves the message's type at its default; only the map form
    // sets it.
    if (const auto* chunk = std::get_if<objects::chunk::ChunkId>(&c.value)) {
      HALVO_TRY(m.chunk_id, raw_field(*chunk));
      return m;
    }
    m.type = DirBodyProto::ObjList;
    // Entries go out in id order, so equal contents give equal bytes.
    for (const auto& [id, value] : std::get<objects::dir::DirBodyContent::ObjList>(c.value)) {
      HALVO_TRY(auto key, raw_field(id));
      m.obj_list.push_back(DirObjItemProto{std::move(key), value});
    }
    return m;
  }

  static HalvoResult<objects::dir::DirBodyContent> transform(DirBodyProto&& m) {
    objects::dir::DirBodyContent c;
    if (m.type == DirBodyProto::Chunk) {
      // An absent chunk id reads as zero bytes and fails like a short one.
      HALVO_TRY(auto id, from_raw_field<objects::chunk::ChunkId>(m.chunk_id.value_or(std::vector<uint8_t>{})));
      c.value = id;
      return c;
    }
    objects::dir::DirBodyContent::ObjList list;
    for (auto& item : m.obj_list) {
      HALVO_TRY(auto id, from_raw_field<ObjectId>(item.obj_id));
      // try_emplace leaves its arguments unmoved when the key is already there, so item.value is
      // still whole for the assignment below. With two entries for one id, the repeat is logged
      // and the later value wins.
      auto [it, inserted] = list.try_emplace(id, std::move(item.value));
      if (!inserted) {
        TOLM_ERROR(objects::dir::kDirTarget, "decode dir obj_list from protobuf got repeated key! {}", id.to_string());
        it->second = std::move(item.value);
      }
    }
    c.value = std::move(list);
    return c;
  }
};

}  // namespace tolm_base::codec::protobuf

namespace tolm_base::objects::dir {

HALVO_PROTOBUF_CONTENT_CODEC(DirBodyContent)

}  // namespace tolm_base::objects::dir
