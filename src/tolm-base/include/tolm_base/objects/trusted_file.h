#pragma once
// Reading a file the device takes on trust: its private key, the known
// peers' descriptions. Such a file is only as good as who else can change
// it. Its folder must be writable by its owner alone (nobody else can put
// another file in its place), the file is opened without following a
// symlink in its own name, and its mode is checked on the descriptor that
// is then read: the file checked is the file read.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/objects/object_file.h"

namespace tolm_base::objects::object_file {

// A key file is its owner's alone: no group or other bit at all.
inline constexpr unsigned kKeyFileForbiddenBits = 0077;
// A description others may read, but nobody else may write.
inline constexpr unsigned kSharedFileForbiddenBits = 0022;

// Appends the file's bytes to buffer, as read_file_into does, once every
// check passed. PermissionDenied when the file's folder has a group or
// other write bit, the file is a symlink, or its mode has any of
// `forbidden_bits`; the message begins with `label` (what the file is to
// its reader, "sec file" say) and names the path, its mode and the mode
// needed. A missing file or folder is the converted io error.
[[nodiscard]] HalvoResult<void> read_trusted_file_into(std::string_view path, std::string_view label,
                                                       unsigned forbidden_bits, std::vector<uint8_t>& buffer,
                                                       size_t max_size = kMaxObjectFileSize);

// The bytes of a file the caller opened (and checked) itself, read through
// that descriptor as read_file_into reads: `path` names it in the errors.
// The descriptor stays open.
[[nodiscard]] HalvoResult<void> read_open_file_into(int fd, std::string_view path, std::vector<uint8_t>& buffer,
                                                    size_t max_size = kMaxObjectFileSize);

// The value read as load_from_file does, from a trusted file.
template <class T>
[[nodiscard]] HalvoResult<std::pair<T, size_t>> load_from_trusted_file(std::string_view path, std::string_view label,
                                                                       unsigned forbidden_bits,
                                                                       std::vector<uint8_t>& buffer) {
  HALVO_CHECK(read_trusted_file_into(path, label, forbidden_bits, buffer));
  HALVO_TRY(auto d, codec::raw::decode<T>(buffer));
  const size_t count = buffer.size() - d.second.size();
  return std::pair<T, size_t>{std::move(d.first), count};
}

}  // namespace tolm_base::objects::object_file
