#pragma once
// The storage chain's packed binary form: little-endian integers, LEB128
// lengths (var_u32) and 64-bit names. Pushes append to the caller's vector;
// gets consume from a read position.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_base::zel {

using tolm_base::HalvoResult;

class SerialBuffer {
 public:
  // Writes append to `bytes`; reads start at its first byte.
  explicit SerialBuffer(std::vector<uint8_t>& bytes);
  // A read-only cursor over bytes the caller keeps alive. Pushes on it are a
  // programming error.
  explicit SerialBuffer(std::span<const uint8_t> bytes);

  uint64_t read_pos() const { return read_pos_; }
  uint64_t length() const { return length_; }
  bool has_remaining() const { return read_pos_ < length_; }

  void push_u8(uint8_t v);
  void push_u16(uint16_t v);
  void push_u32(uint32_t v);
  void push_u64(uint64_t v);
  void push_var_u32(uint32_t v);
  void push_raw(std::span<const uint8_t> data);
  // Fails, appending nothing, for data longer than the 32-bit length prefix.
  [[nodiscard]] HalvoResult<void> push_bytes(std::span<const uint8_t> data);
  [[nodiscard]] HalvoResult<void> push_string(std::string_view text);
  // Fails, appending nothing, for a text that is no chain name.
  [[nodiscard]] HalvoResult<void> push_name(std::string_view text);

  [[nodiscard]] HalvoResult<uint8_t> get_u8();
  [[nodiscard]] HalvoResult<uint16_t> get_u16();
  [[nodiscard]] HalvoResult<uint32_t> get_u32();
  [[nodiscard]] HalvoResult<uint64_t> get_u64();
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> get_raw(uint64_t n);
  // Keeps the low 32 bits of a five-byte value (the high bits of the fifth
  // byte fall away); refuses a value that goes on to a sixth byte.
  [[nodiscard]] HalvoResult<uint32_t> get_var_u32();
  [[nodiscard]] HalvoResult<std::string> get_name();
  // Invalid UTF-8 is replaced by U+FFFD, never an error.
  [[nodiscard]] HalvoResult<std::string> get_string();
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> get_bytes();

 private:
  const uint8_t* data() const { return out_ ? out_->data() : ro_; }
  void append(const uint8_t* p, size_t n);
  [[nodiscard]] HalvoResult<void> need(uint64_t n, bool report_end) const;

  std::vector<uint8_t>* out_ = nullptr;
  const uint8_t* ro_ = nullptr;
  uint64_t read_pos_ = 0;
  uint64_t length_ = 0;
};

// The 64-bit value of a chain name text, or a failure for a text that is no
// name.
[[nodiscard]] HalvoResult<uint64_t> name_to_u64(std::string_view text);
std::string name_from_u64(uint64_t value);

// Decodes UTF-8, each invalid sequence (maximal subpart) becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zel_rivo_base::zel
