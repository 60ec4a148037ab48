#pragma once
// The file side of the debug transfer commands: where their files may lie,
// and what put_chunk and put_file make of a local file before the chunk
// manager tracks it. The readers block; the commands run them on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/stack/yro_stack_config.h"

namespace tolm_yro::debug::transfer {

using tolm_base::ChunkId;
using tolm_base::HalvoResult;
using tolm_base::objects::object_impl::File;

// put_file's chunk length, 10 MiB.
inline constexpr uint64_t kFileChunkLen = 10485760;
// The whole-file hash reads in pieces of this many bytes.
inline constexpr size_t kHashPieceLen = 65536;

// The configuration's debug folder, or the app-data folder's "debug".
std::filesystem::path files_folder(const stack::YroStackConfig& config);

// `text` as the file it names, once it is sure to lie under `folder`: no
// ".." component, and inside the folder once every symlink that resolves
// is followed; a symlink left over resolves nowhere and is refused too (a
// write through it would create its target, wherever that is). The file
// itself need not exist. PermissionDenied otherwise, InvalidParam for an
// empty text or one with a NUL.
HalvoResult<std::filesystem::path> confine(const std::filesystem::path& folder, const std::string& text);

// A file of the debug folder, open for reading; closed with its holder.
class ConfinedFile {
 public:
  explicit ConfinedFile(int fd) : fd_(fd) {}
  ConfinedFile(ConfinedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConfinedFile& operator=(ConfinedFile&& o) noexcept;
  ~ConfinedFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `real`, a path confine gave for `folder`, opened for reading from the
// folder's own descriptor one component at a time, none followed as a
// symlink: the file read is the one confine checked, even when a component
// was swapped for a symlink since. The converted io error otherwise
// (NotFound for a file that is not there).
HalvoResult<ConfinedFile> open_confined(const std::filesystem::path& folder, const std::filesystem::path& real);

// put_chunk up to the tracking: the chunk id of the file at `real` (a path
// confine gave for `folder`, named `text` in the replies), or the reply
// that ends the command. A file longer than `max_len` or than a chunk id's
// length field holds is refused before it is read.
std::variant<ChunkId, std::string> chunk_of_file(const std::string& text, const std::filesystem::path& folder,
                                                 const std::filesystem::path& real, uint64_t max_len);

// put_file from its chunk list up to the encoding: the File object of the
// file at `real` (a path confine gave for `folder`) with its encoded
// bytes, or the reply that ends the command.
struct FileOfPath {
  File file;
  std::vector<uint8_t> encoded;
};
std::variant<std::string, FileOfPath> file_of(const std::filesystem::path& folder, const std::filesystem::path& real);

// The text get_file takes as its file_id: the encoded File in lower-case hex.
std::string file_id_text(const std::vector<uint8_t>& encoded);

// get_chunk's closing lines for `size` bytes fetched in `elapsed_ms`; a cost
// of zero shows a speed of zero.
std::string chunk_finish_text(uint64_t size, uint64_t elapsed_ms);

}  // namespace tolm_yro::debug::transfer
