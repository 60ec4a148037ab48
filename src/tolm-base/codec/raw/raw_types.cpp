/*
 * Writes and reads the raw byte form of length prefixes, texts, byte blocks, H256 values and error
 * codes. An encoder takes the free part of a buffer and returns what is left after its own bytes;
 * a decoder does the same with the input, so a composite value is handled by passing each rest to
 * the next call. Room is checked before the bytes it is needed for are touched, and failures come
 * back as HalvoError. The tests compare most messages word for word, so their wording is part of
 * the behaviour. A measure must agree with its encoder to the byte, because a disagreement ends
 * the process.
 */
#include "tolm_base/codec/raw/raw.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"

namespace tolm_base::codec::raw {

HalvoError not_enough_buffer(std::string_view what) {
  return HalvoError(HalvoErrorCode::OutOfLimit, fmt::format("not enough buffer for {}", what));
}

HalvoError not_support_error(const char* file, int line) {
  return HalvoError(HalvoErrorCode::NotSupport, fmt::format("file:{} line:{} NotSupport", file, line));
}

// Reported twice, to the log and to stderr, because the process ends right after; the death test
// matches the stderr text.
void measure_encode_mismatch(size_t measured, size_t unwritten) {
  TOLM_ERROR(kRawTarget, "raw_measure and raw_encode disagree: measured={}, unwritten={}", measured,
             unwritten);
  std::fprintf(stderr, "raw_measure and raw_encode disagree: measured=%zu, unwritten=%zu\n", measured,
               unwritten);
  std::abort();
}

// For three input bytes with one left over, the text reads "1 of 3 input bytes left after the
// value".
HalvoError trailing_bytes(size_t input, size_t left) {
  return HalvoError(HalvoErrorCode::InvalidData,
                    fmt::format("raw decode: {} of {} input bytes left after the value", left, input));
}

HalvoError vec_not_enough() { return HalvoError(HalvoErrorCode::OutOfLimit, "not enough buffer for vec"); }
HalvoError vec_len_overflow() { return HalvoError(HalvoErrorCode::OutOfLimit, "vec len overflow"); }

// ---- USize ----

HalvoResult<size_t> RawCodec<USize>::measure(const USize& v, Purpose) {
  // A width of 0 means that the value is above kMax and has no form. The error is logged here,
  // while encode returns a different text for the same value and logs nothing.
  size_t w = USize::width_of(v.v);
  if (w == 0) {
    std::string msg = fmt::format("not enough buffer for size larger then {}, value={}", USize::kMax, v.v);
    TOLM_ERROR(kRawTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::NotSupport, std::move(msg));
  }
  return w;
}

HalvoResult<MutBytes> RawCodec<USize>::encode(const USize& v, MutBytes buf, Purpose) {
  // The top two bits of the first byte tell the width: 00 for one byte, 01 for two, 11 for four,
  // 10 for eight. For example 64 needs two bytes and becomes 0x4000 | 64, written 40 40. The OR
  // loses nothing because width_of picks a form only when the value leaves these two bits clear.
  switch (USize::width_of(v.v)) {
    case 1:
      if (buf.empty()) return not_enough_buffer("u8");
      buf[0] = static_cast<uint8_t>(v.v);
      return buf.subspan(1);
    case 2:
      if (buf.size() < 2) return not_enough_buffer("u16");
      store_be<uint16_t>(buf.data(), static_cast<uint16_t>(0x4000 | v.v));
      return buf.subspan(2);
    case 4:
      if (buf.size() < 4) return not_enough_buffer("u32");
      store_be<uint32_t>(buf.data(), static_cast<uint32_t>(0xC000'0000u | v.v));
      return buf.subspan(4);
    case 8:
      if (buf.size() < 8) return not_enough_buffer("u64");
      store_be<uint64_t>(buf.data(), 0x8000'0000'0000'0000ull | v.v);
      return buf.subspan(8);
    default:
      return HalvoError(HalvoErrorCode::NotSupport, "not enough buffer for size large then u64");
  }
}

HalvoResult<Decoded<USize>> RawCodec<USize>::decode(ConstBytes buf) {
  if (buf.empty()) return not_enough_buffer("u8");
  // The form is taken as it comes, not checked to be the shortest: 40 05 gives 5 just as 05 does.
  // In the longer forms the mask removes the two tag bits; in the one-byte form they are zero
  // already.
  switch (buf[0] >> 6) {
    case 0b00:
      return Decoded<USize>{USize(buf[0]), buf.subspan(1)};
    case 0b01:
      if (buf.size() < 2) return not_enough_buffer("u16");
      return Decoded<USize>{USize(load_be<uint16_t>(buf.data()) & 0x3FFFu), buf.subspan(2)};
    case 0b11:
      if (buf.size() < 4) return not_enough_buffer("u32");
      return Decoded<USize>{USize(load_be<uint32_t>(buf.data()) & 0x3FFF'FFFFu), buf.subspan(4)};
    default:
      if (buf.size() < 8) return not_enough_buffer("u64");
      return Decoded<USize>{USize(load_be<uint64_t>(buf.data()) & USize::kMax), buf.subspan(8)};
  }
}

// ---- TailedOwnedData, H256 ----

HalvoResult<MutBytes> TailedOwnedData::raw_encode(MutBytes buf, Purpose) const {
  if (buf.size() < data.size()) return not_enough_buffer("TailedOwnedData");
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  return buf.subspan(data.size());
}

HalvoResult<Decoded<TailedOwnedData>> TailedOwnedData::raw_decode(ConstBytes buf) {
  // Takes the whole input and cannot run short, so the rest is an empty span at the input's end.
  // No length is stored, so a member decoded after this one would find nothing.
  return Decoded<TailedOwnedData>{TailedOwnedData(buf), buf.subspan(buf.size())};
}

HalvoResult<MutBytes> H256::raw_encode(MutBytes buf, Purpose) const {
  if (buf.size() < 32) return not_enough_buffer("H256");
  std::memcpy(buf.data(), bytes.data(), 32);
  return buf.subspan(32);
}

HalvoResult<Decoded<H256>> H256::raw_decode(ConstBytes buf) {
  if (buf.size() < 32) return not_enough_buffer("H256");
  H256 h;
  std::memcpy(h.bytes.data(), buf.data(), 32);
  return Decoded<H256>{h, buf.subspan(32)};
}

// ---- texts ----

namespace {

HalvoError string_error(std::string msg) {
  TOLM_ERROR(kRawTarget, "{}", msg);
  return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
}

}  // namespace

HalvoResult<MutBytes> RawCodec<std::string>::encode_checked(const std::string& v, MutBytes b) {
  const size_t n = v.size();
  // Room is checked before the length limit, so a text over 65535 bytes in a short buffer reports
  // the buffer. The limit itself comes from the two-byte length, which the cast below would
  // otherwise cut.
  if (n + 2 > b.size()) {
    return string_error(fmt::format("not enough buffer for String: bytes={}, buf={}", n + 2, b.size()));
  }
  if (n > 65535) {
    return string_error(fmt::format("String extend length max limit: bytes={}, limit=65535", n));
  }
  store_be<uint16_t>(b.data(), static_cast<uint16_t>(n));
  if (n) std::memcpy(b.data() + 2, v.data(), n);
  return b.subspan(n + 2);
}

HalvoResult<ConstBytes> RawCodec<std::string>::decode_checked(std::string& v, ConstBytes b) {
  if (b.size() < 2) {
    return string_error(fmt::format("not enough buffer for String: bytes=2, buf={}", b.size()));
  }
  const size_t n = load_be<uint16_t>(b.data());
  // The subtraction cannot wrap, as at least two bytes are known to be there. The message counts
  // the length field too: a length of 2 with one text byte present gives bytes=4, buf=3.
  if (b.size() - 2 < n) {
    return string_error(fmt::format("not enough buffer for String: bytes={}, buf={}", n + 2, b.size()));
  }
  ConstBytes text = b.subspan(2, n);
  // Checked before the assignment, so a failed decode leaves v as it was. Unlike the length
  // errors, this one is not logged.
  if (!base::text::is_valid_utf8(text)) return HalvoError(HalvoErrorCode::CryptoError, "ParseUtf8Error");
  v.assign(reinterpret_cast<const char*>(text.data()), n);
  return b.subspan(n + 2);
}

// ---- byte payloads in one block ----

HalvoResult<MutBytes> encode_payload(ConstBytes data, MutBytes buf) {
  // The length prefix is already written when the room for the data is checked, so a failure can
  // leave it in the buffer.
  HALVO_TRY(MutBytes rest, encode_usize(data.size(), buf));
  if (rest.size() < data.size()) return vec_not_enough();
  if (!data.empty()) std::memcpy(rest.data(), data.data(), data.size());
  return rest.subspan(data.size());
}

HalvoResult<Decoded<std::vector<uint8_t>>> decode_payload(ConstBytes buf) {
  HALVO_TRY(auto len, decode_usize(buf));
  // The announced length is compared with the input before the cast and before the vector is made,
  // so a huge length in a short input fails without a large allocation.
  if (len.second.size() < len.first) return vec_not_enough();
  ConstBytes body = len.second.first(static_cast<size_t>(len.first));
  return Decoded<std::vector<uint8_t>>{std::vector<uint8_t>(body.begin(), body.end()),
                                       len.second.subspan(body.size())};
}

HalvoResult<MutBytes> BytePayload::raw_encode(MutBytes buf, Purpose) const { return encode_payload(data, buf); }

HalvoResult<Decoded<BytePayload>> BytePayload::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto d, decode_payload(buf));
  return Decoded<BytePayload>{BytePayload(std::move(d.first)), d.second};
}

// ---- error codes ----

HalvoResult<size_t> RawCodec<HalvoErrorCode>::measure(const HalvoErrorCode& c, Purpose) {
  return usize_width(c.index()) + (c.has_sub_code() ? 2 : 0);
}

HalvoResult<MutBytes> RawCodec<HalvoErrorCode>::encode(const HalvoErrorCode& c, MutBytes b, Purpose) {
  HALVO_TRY(MutBytes rest, encode_usize(c.index(), b));
  if (!c.has_sub_code()) return rest;
  return raw::encode<uint16_t>(c.sub_code(), rest);
}

HalvoResult<Decoded<HalvoErrorCode>> RawCodec<HalvoErrorCode>::decode(ConstBytes b) {
  HALVO_TRY(auto index, decode_usize(b));
  HalvoErrorCode::Kind kind;
  if (!HalvoErrorCode::kind_from_index(index.first, kind)) return HALVO_NOT_SUPPORT();
  // Only these two kinds are followed by a two-byte sub code. has_sub_code must be true for just
  // the same kinds, or the encoder and this decoder would disagree on where the next value starts.
  if (kind != HalvoErrorCode::MetaError && kind != HalvoErrorCode::DecError) {
    return Decoded<HalvoErrorCode>{HalvoErrorCode(kind), index.second};
  }
  HALVO_TRY(auto sub, raw::decode<uint16_t>(index.second));
  return Decoded<HalvoErrorCode>{HalvoErrorCode(kind, sub.first), sub.second};
}

}  // namespace tolm_base::codec::raw
