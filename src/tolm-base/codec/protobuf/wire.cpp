/*
 * Encodes and decodes the protobuf wire format over byte spans. Writing advances the same position
 * with or without a buffer, so one pass can measure and a second can fill. Reading moves a single
 * cursor, pos_: next filters next_with_groups, which reads a tag and hands over to read_field_body
 * or skip_group, while read_varint supplies tags, lengths and varint values. Malformed input comes
 * back as an InvalidFormat error that names an offset.
 */
#include "tolm_base/codec/protobuf/wire.h"

#include <cstring>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"

namespace tolm_base::codec::protobuf {

namespace {

HalvoError malformed(std::string_view what, size_t offset) {
  return HalvoError(HalvoErrorCode::InvalidFormat, fmt::format("{} at offset {}", what, offset));
}

}  // namespace

// Emits seven bits per byte, lowest first, with the top bit set on each byte but the last: 300
// gives AC 02. A 64-bit value needs at most ten bytes, the size of tmp.
void Writer::varint(uint64_t v) {
  uint8_t tmp[10];
  size_t n = 0;
  while (v >= 0x80) {
    tmp[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<uint8_t>(v);
  raw(ConstBytes(tmp, n));
}

void Writer::raw(ConstBytes bytes) {
  if (writing_) {
    // Once size_ has passed the end, the subtraction wraps to a huge number, and the second test
    // is what catches it. After one overflow, later writes are therefore flagged too and never
    // copied.
    if (bytes.size() > buf_.size() - size_ || size_ > buf_.size()) {
      overflowed_ = true;
    } else if (!bytes.empty()) {
      std::memcpy(buf_.data() + size_, bytes.data(), bytes.size());
    }
  }
  size_ += bytes.size();
}

HalvoResult<uint64_t> Reader::read_varint(std::string_view what) {
  const size_t start = pos_;
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos_ >= buf_.size()) return malformed(fmt::format("truncated {}", what), start);
    const uint8_t b = buf_[pos_++];
    // Bits beyond 64 in the tenth byte are dropped, as every protobuf reader does.
    v |= uint64_t{i < 9 ? b & 0x7Fu : b & 0x01u} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return malformed(fmt::format("{} longer than 10 bytes", what), start);
}

HalvoResult<void> Reader::read_field_body(Field& out) {
  switch (out.type) {
    case WireType::Varint: {
      HALVO_TRY(out.value, read_varint("varint"));
      return {};
    }
    case WireType::Fixed64:
    case WireType::Fixed32: {
      const size_t n = out.type == WireType::Fixed64 ? 8 : 4;
      if (buf_.size() - pos_ < n) return malformed("truncated fixed-width field", pos_);
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v |= uint64_t{buf_[pos_ + i]} << (8 * i);
      pos_ += n;
      out.value = v;
      return {};
    }
    case WireType::Len: {
      const size_t at = pos_;
      HALVO_TRY(uint64_t len, read_varint("length"));
      // Subtracting avoids the overflow that pos_ + len could have, and the check has to come
      // before len is narrowed to size_t.
      if (len > buf_.size() - pos_) {
        return malformed(fmt::format("length {} of field {} past the end of the message", len, out.number), at);
      }
      // This is a view into the input, not a copy, so it must not outlive the buffer.
      out.bytes = buf_.subspan(pos_, static_cast<size_t>(len));
      pos_ += static_cast<size_t>(len);
      return {};
    }
    default:
      return malformed("unexpected wire type", pos_);
  }
}

// Expects the start tag to be read already. Nesting is tracked in a vector instead of by
// recursion, and an end tag has to match the innermost open number. Input that ends between two
// fields of an open group fails as a truncated tag.
HalvoResult<void> Reader::skip_group(uint32_t number) {
  std::vector<uint32_t> open{number};
  while (!open.empty()) {
    const size_t at = pos_;
    HALVO_TRY(uint64_t key, read_varint("tag"));
    const auto type = static_cast<uint8_t>(key & 7);
    const uint64_t field = key >> 3;
    if (field == 0 || field > kMaxFieldNumber || type > 5) return malformed("invalid tag in group", at);
    Field f;
    f.number = static_cast<uint32_t>(field);
    f.type = static_cast<WireType>(type);
    if (f.type == WireType::StartGroup) {
      if (open.size() >= kMaxGroupDepth) return malformed("groups nested too deep", at);
      open.push_back(f.number);
    } else if (f.type == WireType::EndGroup) {
      if (open.back() != f.number) return malformed("end of group does not match its start", at);
      open.pop_back();
    } else {
      HALVO_CHECK(read_field_body(f));
    }
  }
  return {};
}

HalvoResult<bool> Reader::next_with_groups(Field& out) {
  if (pos_ == buf_.size()) return false;
  const size_t at = pos_;
  HALVO_TRY(uint64_t key, read_varint("tag"));
  const auto type = static_cast<uint8_t>(key & 7);
  const uint64_t field = key >> 3;
  if (field == 0 || field > kMaxFieldNumber) return malformed(fmt::format("invalid field number {}", field), at);
  if (type > 5) return malformed(fmt::format("invalid wire type {}", type), at);
  // Callers reuse one Field, so value and bytes of the previous one are cleared first.
  out = Field{};
  out.number = static_cast<uint32_t>(field);
  out.type = static_cast<WireType>(type);
  if (out.type == WireType::EndGroup) return malformed("end of group outside a group", at);
  if (out.type == WireType::StartGroup) {
    HALVO_CHECK(skip_group(out.number));
    return true;
  }
  HALVO_CHECK(read_field_body(out));
  return true;
}

HalvoResult<bool> Reader::next(Field& out) {
  for (;;) {
    HALVO_TRY(bool more, next_with_groups(out));
    // At the end of input, out still holds what the last call left there, perhaps a skipped group,
    // so more has to be tested first.
    if (!more || out.type != WireType::StartGroup) return more;
  }
}

HalvoResult<void> expect_type(const Field& f, WireType type, std::string_view message, std::string_view field) {
  if (f.type == type) return {};
  return HalvoError(HalvoErrorCode::InvalidFormat,
                    fmt::format("{}.{} (field {}) arrived with wire type {}, its type is {}", message, field, f.number,
                                static_cast<int>(f.type), static_cast<int>(type)));
}

std::vector<uint8_t> to_vec(ConstBytes b) { return {b.begin(), b.end()}; }

// Looks only at f.bytes, so the wire type has to be checked beforehand, for instance with
// expect_type.
HalvoResult<std::string> utf8_field(const Field& f, std::string_view message, std::string_view field) {
  if (!base::text::is_valid_utf8(f.bytes)) {
    return HalvoError(HalvoErrorCode::InvalidFormat,
                      fmt::format("string field {}.{} is not valid UTF-8", message, field));
  }
  return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
}

}  // namespace tolm_base::codec::protobuf
