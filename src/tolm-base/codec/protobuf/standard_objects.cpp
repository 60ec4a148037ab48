/*
 * Writes and reads the protobuf wire form of the standard object bodies. A write puts its fields
 * out in a fixed order, so equal messages give equal bytes. A parse starts from a default message,
 * walks the buffer field by field, checks the wire type of a known field number before using its
 * value, and skips unknown numbers. Ids stay plain byte strings at this level: their length and
 * type are not checked here but when the message is converted to its content type.
 */
#include "tolm_base/codec/protobuf/standard_objects.h"

#include <fmt/core.h>

namespace tolm_base::codec::protobuf {

namespace {

// A repeated field becomes one tagged record per element, in list order. An empty list writes
// nothing, while an empty element is still handed to the writer, so the element count is kept.
void write_list(Writer& w, uint32_t field, const ByteList& list) {
  for (const auto& e : list) w.bytes_field(field, e);
}

// For fields without presence: empty is the default, so it is left out and a reader gets the same
// empty value back. Optional fields must not go through here, since a present but empty value
// would be lost.
void write_bytes_if_set(Writer& w, uint32_t field, const std::vector<uint8_t>& b) {
  if (!b.empty()) w.bytes_field(field, b);
}

// The same rule for numbers: 0 is left out and reads back as 0 from the default message.
void write_varint_if_set(Writer& w, uint32_t field, uint64_t v) {
  if (v != 0) w.varint_field(field, v);
}

// Enum fields are read as 32-bit signed values, as every protobuf reader does.
int32_t enum_value(const Field& f) { return static_cast<int32_t>(static_cast<uint32_t>(f.value)); }

}  // namespace

// The two optional fields are tested for presence and not for value: an empty name is written as
// 22 00 and version 0 as 28 00, so both differ on the wire from an unset field.
void DeviceBodyProto::write(Writer& w) const {
  write_list(w, 1, endpoints);
  write_list(w, 2, sn_list);
  write_list(w, 3, passive_pn_list);
  if (name) w.string_field(4, *name);
  if (yro_version) w.varint_field(5, *yro_version);
}

HalvoResult<DeviceBodyProto> DeviceBodyProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "DeviceBodyProto";
  DeviceBodyProto m;
  // An error returned from this callback fails the whole parse, and the partly filled message is
  // dropped.
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        // The check comes before the payload is used, because f.bytes belongs to Len fields and
        // f.value to Varint fields. The bytes 08 01 are field 1 as a varint, so they fail here
        // with an error naming DeviceBodyProto.endpoints.
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "endpoints"));
        // Repeated fields append and keep duplicates; the bytes are copied, so the message does
        // not depend on buf afterwards.
        m.endpoints.push_back(to_vec(f.bytes));
        return {};
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "sn_list"));
        m.sn_list.push_back(to_vec(f.bytes));
        return {};
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "passive_pn_list"));
        m.passive_pn_list.push_back(to_vec(f.bytes));
        return {};
      case 4: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "name"));
        // Text that is not valid UTF-8, such as 22 01 FF, is an error. A later occurrence of the
        // field overwrites an earlier one.
        HALVO_TRY(m.name, utf8_field(f, kName, "name"));
        return {};
      }
      case 5:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "yro_version"));
        // Keeps the low 32 bits, so a varint of 2^32 + 5 reads as 5. A value like 300 is still
        // whole here; the cut to 8 bits comes with the content type.
        m.yro_version = static_cast<uint32_t>(f.value);
        return {};
      default:
        // Unknown numbers are accepted but not stored, so writing the message again drops them.
        return {};
    }
  }));
  return m;
}

void PeopleBodyProto::write(Writer& w) const {
  write_list(w, 1, ood_list);
  if (name) w.string_field(2, *name);
  if (icon) w.bytes_field(3, *icon);
  // The mode travels as text and not as a number.
  if (ood_work_mode) w.string_field(4, *ood_work_mode);
}

HalvoResult<PeopleBodyProto> PeopleBodyProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "PeopleBodyProto";
  PeopleBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "ood_list"));
        m.ood_list.push_back(to_vec(f.bytes));
        return {};
      case 2: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "name"));
        HALVO_TRY(m.name, utf8_field(f, kName, "name"));
        return {};
      }
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "icon"));
        m.icon = to_vec(f.bytes);
        return {};
      case 4: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "ood_work_mode"));
        // Only UTF-8 is checked: "Standalone" passes here, and the conversion to the content type
        // rejects it as an unknown mode.
        HALVO_TRY(m.ood_work_mode, utf8_field(f, kName, "ood_work_mode"));
        return {};
      }
      default:
        return {};
    }
  }));
  return m;
}

void SimpleGroupBodyProto::write(Writer& w) const {
  write_list(w, 1, members);
  // The numbers differ from PeopleBodyProto: ood_list is field 2 here and 1 there, and
  // ood_work_mode is 3 here and 4 there.
  write_list(w, 2, ood_list);
  if (ood_work_mode) w.string_field(3, *ood_work_mode);
}

HalvoResult<SimpleGroupBodyProto> SimpleGroupBodyProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "SimpleGroupBodyProto";
  SimpleGroupBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "members"));
        m.members.push_back(to_vec(f.bytes));
        return {};
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "ood_list"));
        m.ood_list.push_back(to_vec(f.bytes));
        return {};
      case 3: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "ood_work_mode"));
        HALVO_TRY(m.ood_work_mode, utf8_field(f, kName, "ood_work_mode"));
        return {};
      }
      default:
        return {};
    }
  }));
  return m;
}

void OrgBodyProto::write(Writer& w) const {
  for (const auto& mem : members) {
    // The record is written even if all its fields are defaults, so the number and order of
    // members survive. A member with a 32-byte id and zeros elsewhere takes 0A 22 0A 20 and the
    // id: 0x22 is 34, two bytes of header plus 32.
    w.message_field(1, [&](Writer& n) {
      write_bytes_if_set(n, 1, mem.id);
      write_varint_if_set(n, 2, mem.right);
      write_varint_if_set(n, 3, mem.shares);
    });
  }
  for (const auto& d : directors) {
    w.message_field(2, [&](Writer& n) {
      write_bytes_if_set(n, 1, d.id);
      write_varint_if_set(n, 2, d.right);
    });
  }
  write_varint_if_set(w, 3, total_equity);
}

HalvoResult<OrgBodyProto> OrgBodyProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "OrgBodyProto";
  OrgBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "members"));
        // The nested walk reports under its own message name, so a bad inner field reads as
        // OrgMemberProto.right and not as a field of the outer body.
        static constexpr std::string_view kMember = "OrgMemberProto";
        // A fresh entry for each occurrence: fields of one member can't leak into the next, and
        // fields missing on the wire keep their defaults.
        OrgMemberProto mem;
        HALVO_CHECK(for_each_field_with_groups(f.bytes, [&](const Field& g) -> HalvoResult<void> {
          switch (g.number) {
            case 1:
              HALVO_CHECK(expect_type(g, WireType::Len, kMember, "id"));
              mem.id = to_vec(g.bytes);
              return {};
            case 2:
              HALVO_CHECK(expect_type(g, WireType::Varint, kMember, "right"));
              mem.right = static_cast<uint32_t>(g.value);
              return {};
            case 3:
              HALVO_CHECK(expect_type(g, WireType::Varint, kMember, "shares"));
              mem.shares = g.value;
              return {};
            default:
              return {};
          }
        }));
        // Reached only when the inner walk succeeded, so a half-read member is not added.
        m.members.push_back(std::move(mem));
        return {};
      }
      case 2: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "directors"));
        static constexpr std::string_view kDirector = "DirectorProto";
        // Directors have no shares: a field 3 inside this record is skipped as unknown.
        DirectorProto d;
        HALVO_CHECK(for_each_field_with_groups(f.bytes, [&](const Field& g) -> HalvoResult<void> {
          switch (g.number) {
            case 1:
              HALVO_CHECK(expect_type(g, WireType::Len, kDirector, "id"));
              d.id = to_vec(g.bytes);
              return {};
            case 2:
              HALVO_CHECK(expect_type(g, WireType::Varint, kDirector, "right"));
              d.right = static_cast<uint32_t>(g.value);
              return {};
            default:
              return {};
          }
        }));
        m.directors.push_back(std::move(d));
        return {};
      }
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "total_equity"));
        m.total_equity = f.value;
        return {};
      default:
        return {};
    }
  }));
  return m;
}

void ChunkListProto::write(Writer& w) const {
  // Widening through int64_t sign-extends, which is how protobuf writes a negative enum value. The
  // defined types fit in one byte, and ChunkInList, being 0, is left out.
  write_varint_if_set(w, 1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  write_list(w, 2, chunk_list);
  write_bytes_if_set(w, 3, file_id);
  // This field has presence, so Serial, which is 0, is still written as 20 00 when set.
  if (hash_method) w.varint_field(4, static_cast<uint64_t>(static_cast<int64_t>(*hash_method)));
}

HalvoResult<ChunkListProto> ChunkListProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "ChunkListProto";
  ChunkListProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1: {
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "type"));
        const int32_t v = enum_value(f);
        // An unknown value of a field without presence leaves the field as it was.
        if (v >= ChunkInList && v <= ChunkInBundle) m.type = static_cast<Type>(v);
        return {};
      }
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "chunk_list"));
        m.chunk_list.push_back(to_vec(f.bytes));
        return {};
      case 3:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "file_id"));
        m.file_id = to_vec(f.bytes);
        return {};
      case 4: {
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "hash_method"));
        const int32_t v = enum_value(f);
        // Stricter than type above: an unknown hash method fails the parse instead of being
        // ignored, so 20 01 is an error.
        if (v != Serial) {
          return HalvoError(HalvoErrorCode::InvalidFormat,
                            fmt::format("unknown value {} of ChunkListProto.hash_method", v));
        }
        m.hash_method = Serial;
        return {};
      }
      default:
        return {};
    }
  }));
  return m;
}

void FileBodyProto::write(Writer& w) const {
  // Presence decides, not content: a list that is set but holds only defaults is written as 0A 00.
  if (chunk_list) w.message_field(1, [&](Writer& n) { chunk_list->write(n); });
}

HalvoResult<FileBodyProto> FileBodyProto::parse(ConstBytes buf) {
  FileBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number != 1) return {};
    HALVO_CHECK(expect_type(f, WireType::Len, "FileBodyProto", "chunk_list"));
    // A later occurrence replaces the earlier list whole.
    HALVO_TRY(m.chunk_list, ChunkListProto::parse(f.bytes));
    return {};
  }));
  return m;
}

void DirBodyProto::write(Writer& w) const {
  write_varint_if_set(w, 1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  for (const auto& item : obj_list) {
    // An entry with an empty value holds only its id, and reading it back gives the empty value
    // again.
    w.message_field(3, [&](Writer& n) {
      write_bytes_if_set(n, 1, item.obj_id);
      write_bytes_if_set(n, 2, item.value);
    });
  }
  // Field 2 goes out after field 3. Moving it into number order would change the bytes of a
  // message that has both fields, while parse accepts either order.
  if (chunk_id) w.bytes_field(2, *chunk_id);
}

HalvoResult<DirBodyProto> DirBodyProto::parse(ConstBytes buf) {
  static constexpr std::string_view kName = "DirBodyProto";
  DirBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    switch (f.number) {
      case 1: {
        HALVO_CHECK(expect_type(f, WireType::Varint, kName, "type"));
        const int32_t v = enum_value(f);
        // Other numbers are ignored and the type keeps its earlier value, which is Chunk if none
        // was read.
        if (v == Chunk || v == ObjList) m.type = static_cast<Type>(v);
        return {};
      }
      case 2:
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "chunk_id"));
        m.chunk_id = to_vec(f.bytes);
        return {};
      case 3: {
        HALVO_CHECK(expect_type(f, WireType::Len, kName, "obj_list"));
        static constexpr std::string_view kItem = "DirObjItemProto";
        DirObjItemProto item;
        HALVO_CHECK(for_each_field_with_groups(f.bytes, [&](const Field& g) -> HalvoResult<void> {
          switch (g.number) {
            case 1:
              HALVO_CHECK(expect_type(g, WireType::Len, kItem, "obj_id"));
              item.obj_id = to_vec(g.bytes);
              return {};
            case 2:
              HALVO_CHECK(expect_type(g, WireType::Len, kItem, "value"));
              item.value = to_vec(g.bytes);
              return {};
            default:
              return {};
          }
        }));
        // Entries with the same obj_id are all kept in wire order; merging them is left to the
        // conversion into the content's map.
        m.obj_list.push_back(std::move(item));
        return {};
      }
      default:
        return {};
    }
  }));
  return m;
}

// Empty data gives a message of zero bytes, which parse reads back as empty data.
void DataBodyProto::write(Writer& w) const { write_bytes_if_set(w, 1, data); }

HalvoResult<DataBodyProto> DataBodyProto::parse(ConstBytes buf) {
  // Tx and Contract bodies share this message; its one field is "data".
  DataBodyProto m;
  HALVO_CHECK(for_each_field_with_groups(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number != 1) return {};
    HALVO_CHECK(expect_type(f, WireType::Len, "DataBodyProto", "data"));
    // Assigned and not appended: with two data fields holding 'x' and 'y', the result is 'y'.
    m.data = to_vec(f.bytes);
    return {};
  }));
  return m;
}

}  // namespace tolm_base::codec::protobuf
