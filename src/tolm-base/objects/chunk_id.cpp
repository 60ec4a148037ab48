/*
 * Builds, prints, parses and copies 32-byte chunk ids, and converts chunk states. An id is a type
 * byte, the data length in four little-endian bytes and the first 27 bytes of the hash, so len can
 * read the length back without the data. from_str accepts base58 or base36, chosen by the length
 * of the text, and both branches end in from_decoded. Parsing checks the length of the id but not
 * its type byte.
 */
#include "tolm_base/objects/chunk_id.h"

#include <cstring>
#include <limits>

#include "tolm_base/base/fixed_bytes.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_base/log/log_text.h"

namespace tolm_base::objects::chunk {

namespace raw = codec::raw;
namespace text = base::text;

namespace {

// The builtins stand as default arguments so that they are evaluated at the call, and the log
// entry gets the caller's line instead of this one.
HalvoError logged(HalvoErrorCode code, std::string msg, const char* file = __builtin_FILE(),
                  uint32_t line = __builtin_LINE()) {
  return ::tolm_base::logged_error(kChunkTarget, code, std::move(msg), file, line);
}

// A text that decodes past the id's length is decoded again up to this
// bound, so the message can give the length; past it, the message says so.
// The bound keeps a long text as cheap as a short one.
constexpr size_t kReportedLenLimit = 1024;

std::string decoded_len(const text::Base58Decoded& d) {
  return d.too_long ? fmt::format("more than {}", kReportedLenLimit) : std::to_string(d.bytes.size());
}

// A wrong length is returned without logging, unlike text that does not decode at all.
HalvoResult<ChunkId> from_decoded(const text::Base58Decoded& d, std::string_view s, std::string_view base) {
  if (d.too_long || d.bytes.size() != ChunkId::kLen) {
    return HalvoError(HalvoErrorCode::ParseError,
                      fmt::format("convert {} str to chunk id failed, str's len not matched:{}, len:{}", base,
                                  log::quote_cut(s), decoded_len(d)));
  }
  ChunkId::Bytes b{};
  std::memcpy(b.data(), d.bytes.data(), ChunkId::kLen);
  return ChunkId(b);
}

}  // namespace

ChunkId ChunkId::create(const HashValue& hash, uint32_t len) {
  Bytes b{};
  b[0] = kTypeByte;
  b[1] = static_cast<uint8_t>(len);
  b[2] = static_cast<uint8_t>(len >> 8);
  b[3] = static_cast<uint8_t>(len >> 16);
  b[4] = static_cast<uint8_t>(len >> 24);
  std::memcpy(b.data() + 5, hash.as_array().data(), kLen - 5);
  return ChunkId(b);
}

HalvoResult<ChunkId> ChunkId::calculate(raw::ConstBytes data) {
  // The length field has 32 bits. Without this check the cast below would wrap, and 4294967296
  // bytes would be recorded as length 0.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    return logged(HalvoErrorCode::OutOfLimit,
                  fmt::format("ChunkId::calculate/len error: {} bytes is above the chunk limit {}", data.size(),
                              std::numeric_limits<uint32_t>::max()));
  }
  return create(hash_data(data), static_cast<uint32_t>(data.size()));
}

// Each byte is widened to uint32_t first; a plain byte would be promoted to int, and shifting that
// by 24 could reach its sign bit.
uint32_t ChunkId::len() const {
  return uint32_t{bytes_[1]} | (uint32_t{bytes_[2]} << 8) | (uint32_t{bytes_[3]} << 16) |
         (uint32_t{bytes_[4]} << 24);
}

std::string ChunkId::to_string() const { return text::base58_encode(bytes_); }

std::string ChunkId::debug_string() const { return "ChunkId: " + to_string(); }

HalvoResult<ChunkId> ChunkId::from_str(std::string_view s) {
  // 32 bytes take at most 44 base58 characters, so a text of 49 or 50 cannot be a base58 id and is
  // read as base36.
  if (s.size() == 49 || s.size() == 50) {
    auto d = text::base36_decode(s, kLen);
    if (!d) {
      // The message carries the debug text of the error the id parser
      // gives for the same text.
      HalvoError inner(HalvoErrorCode::InvalidFormat,
                       fmt::format("convert string to base36 error! {}, Failed to decode the given data", s));
      return logged(HalvoErrorCode::ParseError,
                    fmt::format("convert base36 str to chunk id failed, str:{}, {}", s, inner.debug_string()));
    }
    // Needed only for the message: 49 zeros exceed kLen in the first pass and are then reported as
    // len:49.
    if (d->too_long) d = text::base36_decode(s, kReportedLenLimit);
    return from_decoded(*d, s, "base36");
  }
  text::Base58Error err;
  auto d = text::base58_decode(s, kLen, &err);
  if (!d) {
    return logged(HalvoErrorCode::ParseError, fmt::format("convert base58 str to chunk id failed, str:{}, {}",
                                                          log::quote_cut(s), err.debug_string()));
  }
  if (d->too_long) d = text::base58_decode(s, kReportedLenLimit);
  return from_decoded(*d, s, "base58");
}

HalvoResult<raw::MutBytes> ChunkId::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  return base::fixed_bytes::encode_fixed(bytes_, buf, "ChunkId", kChunkTarget);
}

HalvoResult<raw::Decoded<ChunkId>> ChunkId::raw_decode(raw::ConstBytes buf) {
  Bytes b{};
  HALVO_TRY(raw::ConstBytes rest, base::fixed_bytes::decode_fixed(b, buf, "ChunkId", kChunkTarget));
  return raw::Decoded<ChunkId>{ChunkId(b), rest};
}

HalvoResult<ChunkState> chunk_state_try_from_u8(uint8_t v) {
  // Relies on the states being numbered from 0 to Ignore without gaps, so that one comparison
  // covers the range.
  if (v > as_u8(ChunkState::Ignore)) {
    return logged(HalvoErrorCode::InvalidData, fmt::format("unknown chunk-state: {}", v));
  }
  return static_cast<ChunkState>(v);
}

std::string_view debug_name(ChunkState s) {
  switch (s) {
    case ChunkState::Unknown: return "Unknown";
    case ChunkState::NotFound: return "NotFound";
    case ChunkState::Pending: return "Pending";
    case ChunkState::OnAir: return "OnAir";
    case ChunkState::Ready: return "Ready";
    case ChunkState::Ignore: return "Ignore";
  }
  // Reached only by a value outside the listed states, such as one made by a cast.
  return "Unknown";
}

}  // namespace tolm_base::objects::chunk
