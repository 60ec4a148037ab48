#include "tolm_base/codec/protobuf/standard_objects.h"

#include <fmt/core.h>

namespace tolm_base::codec::protobuf {

namespace {

void write_list(Writer& w, uint32_t field, const ByteList& list) {
  for (const auto& e : list) w.bytes_field(field, e);
}

void write_bytes_if_set(Writer& w, uint32_t field, const std::vector<uint8_t>& b) {
  if (!b.empty()) w.bytes_field(field, b);
}

void write_varint_if_set(Writer& w, uint32_t field, uint64_t v) {
  if (v != 0) w.varint_field(field, v);
}

// Enum fields are read as 32-bit signed values, as every protobuf reader does.
int32_t enum_value(const Field& f) { return static_cast<int32_t>(static_cast<uint32_t>(f.value)); }

}  // namespace

void DeviceBodyProto::write(Writer& w) const {
  write_list(w, 1, endpoints);
  write_list(w, 2, sn_list);
  write_list(w, 3, passive_pn_list);
  if (name) w.string_field(4, *name);
  if (yro_version) w.varint_field(5, *yro_version);
}

HalvoResult<DeviceBodyProto> DeviceBodyProto::parse(ConstBytes buf) {
  DeviceBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_len(f)) m.endpoints.push_back(to_vec(f.bytes));
    if (f.number == 2 && is_len(f)) m.sn_list.push_back(to_vec(f.bytes));
    if (f.number == 3 && is_len(f)) m.passive_pn_list.push_back(to_vec(f.bytes));
    if (f.number == 4 && is_len(f)) {
      HALVO_TRY(m.name, utf8_field(f, "DeviceBodyProto", "name"));
    }
    if (f.number == 5 && is_varint(f)) m.yro_version = static_cast<uint32_t>(f.value);
    return {};
  }));
  return m;
}

void PeopleBodyProto::write(Writer& w) const {
  write_list(w, 1, ood_list);
  if (name) w.string_field(2, *name);
  if (icon) w.bytes_field(3, *icon);
  if (ood_work_mode) w.string_field(4, *ood_work_mode);
}

HalvoResult<PeopleBodyProto> PeopleBodyProto::parse(ConstBytes buf) {
  PeopleBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (!is_len(f)) return {};
    if (f.number == 1) m.ood_list.push_back(to_vec(f.bytes));
    if (f.number == 2) {
      HALVO_TRY(m.name, utf8_field(f, "PeopleBodyProto", "name"));
    }
    if (f.number == 3) m.icon = to_vec(f.bytes);
    if (f.number == 4) {
      HALVO_TRY(m.ood_work_mode, utf8_field(f, "PeopleBodyProto", "ood_work_mode"));
    }
    return {};
  }));
  return m;
}

void SimpleGroupBodyProto::write(Writer& w) const {
  write_list(w, 1, members);
  write_list(w, 2, ood_list);
  if (ood_work_mode) w.string_field(3, *ood_work_mode);
}

HalvoResult<SimpleGroupBodyProto> SimpleGroupBodyProto::parse(ConstBytes buf) {
  SimpleGroupBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (!is_len(f)) return {};
    if (f.number == 1) m.members.push_back(to_vec(f.bytes));
    if (f.number == 2) m.ood_list.push_back(to_vec(f.bytes));
    if (f.number == 3) {
      HALVO_TRY(m.ood_work_mode, utf8_field(f, "SimpleGroupBodyProto", "ood_work_mode"));
    }
    return {};
  }));
  return m;
}

void OrgBodyProto::write(Writer& w) const {
  for (const auto& mem : members) {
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
  OrgBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_len(f)) {
      OrgMemberProto mem;
      HALVO_CHECK(for_each_field(f.bytes, [&](const Field& g) -> HalvoResult<void> {
        if (g.number == 1 && is_len(g)) mem.id = to_vec(g.bytes);
        if (g.number == 2 && is_varint(g)) mem.right = static_cast<uint32_t>(g.value);
        if (g.number == 3 && is_varint(g)) mem.shares = g.value;
        return {};
      }));
      m.members.push_back(std::move(mem));
    }
    if (f.number == 2 && is_len(f)) {
      DirectorProto d;
      HALVO_CHECK(for_each_field(f.bytes, [&](const Field& g) -> HalvoResult<void> {
        if (g.number == 1 && is_len(g)) d.id = to_vec(g.bytes);
        if (g.number == 2 && is_varint(g)) d.right = static_cast<uint32_t>(g.value);
        return {};
      }));
      m.directors.push_back(std::move(d));
    }
    if (f.number == 3 && is_varint(f)) m.total_equity = f.value;
    return {};
  }));
  return m;
}

void ChunkListProto::write(Writer& w) const {
  write_varint_if_set(w, 1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  write_list(w, 2, chunk_list);
  write_bytes_if_set(w, 3, file_id);
  if (hash_method) w.varint_field(4, static_cast<uint64_t>(static_cast<int64_t>(*hash_method)));
}

HalvoResult<ChunkListProto> ChunkListProto::parse(ConstBytes buf) {
  ChunkListProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_varint(f)) {
      const int32_t v = enum_value(f);
      // An unknown value of a field without presence leaves the field as it was.
      if (v >= ChunkInList && v <= ChunkInBundle) m.type = static_cast<Type>(v);
    }
    if (f.number == 2 && is_len(f)) m.chunk_list.push_back(to_vec(f.bytes));
    if (f.number == 3 && is_len(f)) m.file_id = to_vec(f.bytes);
    if (f.number == 4 && is_varint(f)) {
      const int32_t v = enum_value(f);
      if (v != Serial) {
        return HalvoError(HalvoErrorCode::InvalidFormat,
                          fmt::format("unknown value {} of ChunkListProto.hash_method", v));
      }
      m.hash_method = Serial;
    }
    return {};
  }));
  return m;
}

void FileBodyProto::write(Writer& w) const {
  if (chunk_list) w.message_field(1, [&](Writer& n) { chunk_list->write(n); });
}

HalvoResult<FileBodyProto> FileBodyProto::parse(ConstBytes buf) {
  FileBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_len(f)) {
      // A later occurrence replaces the earlier list whole.
      HALVO_TRY(m.chunk_list, ChunkListProto::parse(f.bytes));
    }
    return {};
  }));
  return m;
}

void DirBodyProto::write(Writer& w) const {
  write_varint_if_set(w, 1, static_cast<uint64_t>(static_cast<int64_t>(type)));
  for (const auto& item : obj_list) {
    w.message_field(3, [&](Writer& n) {
      write_bytes_if_set(n, 1, item.obj_id);
      write_bytes_if_set(n, 2, item.value);
    });
  }
  if (chunk_id) w.bytes_field(2, *chunk_id);
}

HalvoResult<DirBodyProto> DirBodyProto::parse(ConstBytes buf) {
  DirBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_varint(f)) {
      const int32_t v = enum_value(f);
      if (v == Chunk || v == ObjList) m.type = static_cast<Type>(v);
    }
    if (f.number == 2 && is_len(f)) m.chunk_id = to_vec(f.bytes);
    if (f.number == 3 && is_len(f)) {
      DirObjItemProto item;
      HALVO_CHECK(for_each_field(f.bytes, [&](const Field& g) -> HalvoResult<void> {
        if (g.number == 1 && is_len(g)) item.obj_id = to_vec(g.bytes);
        if (g.number == 2 && is_len(g)) item.value = to_vec(g.bytes);
        return {};
      }));
      m.obj_list.push_back(std::move(item));
    }
    return {};
  }));
  return m;
}

void DataBodyProto::write(Writer& w) const { write_bytes_if_set(w, 1, data); }

HalvoResult<DataBodyProto> DataBodyProto::parse(ConstBytes buf) {
  DataBodyProto m;
  HALVO_CHECK(for_each_field(buf, [&](const Field& f) -> HalvoResult<void> {
    if (f.number == 1 && is_len(f)) m.data = to_vec(f.bytes);
    return {};
  }));
  return m;
}

}  // namespace tolm_base::codec::protobuf
