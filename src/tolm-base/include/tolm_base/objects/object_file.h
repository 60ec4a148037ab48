#pragma once
// Reading one value stored in the raw codec's form from a file: the device
// description and the known peers' device files, a standard object, a
// private key. The whole file is read into the caller's buffer, after what
// the buffer already holds, and one value is decoded from the buffer's first
// byte.
//
// Only regular files are read, and none larger than kMaxObjectFileSize: the
// paths come from configuration and directory walks, and a FIFO, a device
// node or a huge file in their place must fail rather than block or exhaust
// memory.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::objects::object_file {

// Far above any encoded object (a desc content is at most 64 KiB; bodies
// hold lists of ids and endpoints).
inline constexpr size_t kMaxObjectFileSize = size_t{32} << 20;

// Appends the file's bytes to buffer. Errors: the converted io error
// ("io_error: ..."), InvalidInput for a path with a NUL byte or a file that is
// not a regular file, OutOfLimit for a file beyond max_size. On failure the
// buffer holds what it held before plus whatever was read.
[[nodiscard]] HalvoResult<void> read_file_into(std::string_view path, std::vector<uint8_t>& buffer,
                                               size_t max_size = kMaxObjectFileSize);

// The value and the count of buffer bytes it took, from the buffer's first
// byte; the decoder's error comes back unchanged.
template <class T>
[[nodiscard]] HalvoResult<std::pair<T, size_t>> load_from_file(std::string_view path, std::vector<uint8_t>& buffer) {
  HALVO_CHECK(read_file_into(path, buffer));
  HALVO_TRY(auto d, codec::raw::decode<T>(buffer));
  const size_t count = buffer.size() - d.second.size();
  return std::pair<T, size_t>{std::move(d.first), count};
}

}  // namespace tolm_base::objects::object_file

namespace tolm_base {
using objects::object_file::load_from_file;
}  // namespace tolm_base
