#pragma once
// The protobuf messages of the standard object bodies. Writing order: the
// fields without presence in ascending number (left out when at their
// default), then the fields with presence in ascending number (written
// whenever set). Reading takes the last of a repeated singular field (a
// nested message is replaced, not merged), skips unknown numbers and known
// numbers met with another wire type, and refuses text that is not UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolm_base/codec/protobuf/wire.h"

namespace tolm_base::codec::protobuf {

using ByteList = std::vector<std::vector<uint8_t>>;

struct DeviceBodyProto {
  ByteList endpoints;                   // 1
  ByteList sn_list;                     // 2
  ByteList passive_pn_list;             // 3
  std::optional<std::string> name;      // 4, optional
  std::optional<uint32_t> yro_version;  // 5, optional

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<DeviceBodyProto> parse(ConstBytes buf);
  friend bool operator==(const DeviceBodyProto&, const DeviceBodyProto&) = default;
};

struct PeopleBodyProto {
  ByteList ood_list;                          // 1
  std::optional<std::string> name;            // 2, optional
  std::optional<std::vector<uint8_t>> icon;   // 3, optional
  std::optional<std::string> ood_work_mode;   // 4, optional

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<PeopleBodyProto> parse(ConstBytes buf);
  friend bool operator==(const PeopleBodyProto&, const PeopleBodyProto&) = default;
};

struct SimpleGroupBodyProto {
  ByteList members;                          // 1
  ByteList ood_list;                         // 2
  std::optional<std::string> ood_work_mode;  // 3, optional

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<SimpleGroupBodyProto> parse(ConstBytes buf);
  friend bool operator==(const SimpleGroupBodyProto&, const SimpleGroupBodyProto&) = default;
};

struct OrgMemberProto {
  std::vector<uint8_t> id;  // 1
  uint32_t right = 0;       // 2
  uint64_t shares = 0;      // 3
  friend bool operator==(const OrgMemberProto&, const OrgMemberProto&) = default;
};

struct DirectorProto {
  std::vector<uint8_t> id;  // 1
  uint32_t right = 0;       // 2
  friend bool operator==(const DirectorProto&, const DirectorProto&) = default;
};

struct OrgBodyProto {
  std::vector<OrgMemberProto> members;  // 1
  std::vector<DirectorProto> directors;  // 2
  uint64_t total_equity = 0;            // 3

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<OrgBodyProto> parse(ConstBytes buf);
  friend bool operator==(const OrgBodyProto&, const OrgBodyProto&) = default;
};

struct ChunkListProto {
  enum Type : int32_t { ChunkInList = 0, ChunkInFile = 1, ChunkInBundle = 2 };
  enum HashMethod : int32_t { Serial = 0 };

  Type type = ChunkInList;                 // 1
  ByteList chunk_list;                     // 2
  std::vector<uint8_t> file_id;            // 3
  std::optional<HashMethod> hash_method;   // 4, optional

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<ChunkListProto> parse(ConstBytes buf);
  friend bool operator==(const ChunkListProto&, const ChunkListProto&) = default;
};

struct FileBodyProto {
  std::optional<ChunkListProto> chunk_list;  // 1 (a message: present or not)

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<FileBodyProto> parse(ConstBytes buf);
  friend bool operator==(const FileBodyProto&, const FileBodyProto&) = default;
};

struct DirObjItemProto {
  std::vector<uint8_t> obj_id;  // 1
  std::vector<uint8_t> value;   // 2
  friend bool operator==(const DirObjItemProto&, const DirObjItemProto&) = default;
};

struct DirBodyProto {
  enum Type : int32_t { Chunk = 0, ObjList = 1 };

  Type type = Chunk;                             // 1
  std::optional<std::vector<uint8_t>> chunk_id;  // 2, optional
  std::vector<DirObjItemProto> obj_list;         // 3

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<DirBodyProto> parse(ConstBytes buf);
  friend bool operator==(const DirBodyProto&, const DirBodyProto&) = default;
};

// The transaction and contract bodies: one bytes field `data` (1).
struct DataBodyProto {
  std::vector<uint8_t> data;

  void write(Writer& w) const;
  [[nodiscard]] static HalvoResult<DataBodyProto> parse(ConstBytes buf);
  friend bool operator==(const DataBodyProto&, const DataBodyProto&) = default;
};
using TxBodyProto = DataBodyProto;
using ContractBodyProto = DataBodyProto;

// The conversions of a content that is that one field; they cannot fail.
template <class C>
struct DataBodyTransform {
  using Message = DataBodyProto;
  static HalvoResult<DataBodyProto> transform(const C& c) { return DataBodyProto{c.data}; }
  static HalvoResult<C> transform(DataBodyProto&& m) { return C{std::move(m.data)}; }
};

}  // namespace tolm_base::codec::protobuf
