#pragma once
// The File object: a desc of the file's length and hash, and a body listing
// the chunks that hold its data.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_object_id.h"

namespace tolm_base::objects::file {

using chunk::ChunkId;

inline constexpr std::string_view kFileTarget = "tolm_base::objects::file";

// 40 bytes: len (u64 big-endian), then the hash.
struct FileDescContent {
  uint64_t len = 0;
  HashValue hash;

  static constexpr uint16_t obj_type() { return 8; }
  static constexpr uint8_t kFormat = 0;
  static constexpr size_t kLen = 40;
  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const { return kLen; }
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose p) const;
  static HalvoResult<codec::raw::Decoded<FileDescContent>> raw_decode(codec::raw::ConstBytes buf);
  friend bool operator==(const FileDescContent&, const FileDescContent&) = default;
};

using FileId = NamedObjectId<FileDescContent>;

enum class ChunkBundleHashMethod : uint8_t { Serial = 0 };

struct ChunkBundle {
  std::vector<ChunkId> list;
  ChunkBundleHashMethod hash_method = ChunkBundleHashMethod::Serial;

  // The sum of the lengths the chunk ids carry.
  uint64_t len() const;
  // SHA-256 over the 32-byte ids in list order.
  HashValue calc_hash_value() const;
  friend bool operator==(const ChunkBundle&, const ChunkBundle&) = default;
};

struct ChunkInList {
  std::vector<ChunkId> list;
  friend bool operator==(const ChunkInList&, const ChunkInList&) = default;
};
struct ChunkInFile {
  FileId file_id;
  friend bool operator==(const ChunkInFile&, const ChunkInFile&) = default;
};
struct ChunkInBundle {
  ChunkBundle bundle;
  friend bool operator==(const ChunkInBundle&, const ChunkInBundle&) = default;
};

struct ChunkList {
  std::variant<ChunkInList, ChunkInFile, ChunkInBundle> value;

  // The ids held by the list itself; none for a list kept in another file.
  const std::vector<ChunkId>* inner_chunk_list() const;
  friend bool operator==(const ChunkList&, const ChunkList&) = default;
};

struct FileBodyContent {
  ChunkList chunk_list;

  static constexpr uint8_t kFormat = 1;
  HalvoResult<size_t> raw_measure(codec::raw::Purpose) const;
  HalvoResult<codec::raw::MutBytes> raw_encode(codec::raw::MutBytes buf, codec::raw::Purpose) const;
  static HalvoResult<codec::raw::Decoded<FileBodyContent>> raw_decode(codec::raw::ConstBytes buf);
  std::string debug_string() const;
  friend bool operator==(const FileBodyContent&, const FileBodyContent&) = default;
};

}  // namespace tolm_base::objects::file

namespace tolm_base {
using objects::file::ChunkBundle;
using objects::file::ChunkList;
using objects::file::FileBodyContent;
using objects::file::FileDescContent;
using objects::file::FileId;
}  // namespace tolm_base
