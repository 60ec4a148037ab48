#pragma once
// The folder of a data owner on this machine, as the local object stack
// serves it until the object network is built:
//
//   <folder>/objects/<object id>   named objects (raw codec), one per file,
//                                  named by the object's id in base58
//   <folder>/data/...              the contract's data: every regular file
//                                  below, in the order of their relative
//                                  paths, read as one byte stream cut into
//                                  chunks of the contract's chunk size
//   <folder>/posted/<object id>    objects posted to the owner's device
//
// The owner program writes it; the stack reads it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_mini::stack::owner_folder {

using tolm_base::ChunkId;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;

std::filesystem::path objects_dir(const std::filesystem::path& folder);
std::filesystem::path data_dir(const std::filesystem::path& folder);
std::filesystem::path posted_dir(const std::filesystem::path& folder);
// Where the object of this id is kept (the id's base58 text: no path of a
// peer's making ever reaches the file system).
std::filesystem::path object_path(const std::filesystem::path& folder, const ObjectId& id);

// One chunk of the data stream: where its bytes lie.
struct DataPiece {
  struct Span {
    std::filesystem::path file;
    uint64_t offset = 0;
    uint32_t len = 0;
  };
  ChunkId id;
  uint32_t len = 0;
  std::vector<Span> spans;
};

// The data files in stream order.
[[nodiscard]] HalvoResult<std::vector<std::filesystem::path>> data_files(const std::filesystem::path& folder);
// The data stream cut into chunks of chunk_size bytes (the last one
// shorter), each with its id. chunk_size 0 is InvalidParam.
[[nodiscard]] HalvoResult<std::vector<DataPiece>> split_data(const std::filesystem::path& folder, uint32_t chunk_size);
// The bytes of one piece; a file that changed under it (shorter now, or
// bytes whose id differs) is InvalidData.
[[nodiscard]] HalvoResult<std::vector<uint8_t>> read_piece(const DataPiece& piece);

// The raw bytes of a kept object; none when there is no such file.
[[nodiscard]] HalvoResult<std::optional<std::vector<uint8_t>>> read_object(const std::filesystem::path& folder,
                                                                           const ObjectId& id);
// Writes the object's bytes under its id (through a temporary file, so a
// reader never sees half an object).
[[nodiscard]] HalvoResult<void> write_object(const std::filesystem::path& dir, const ObjectId& id,
                                             const std::vector<uint8_t>& raw);

}  // namespace tolm_mini::stack::owner_folder
