/*
 * Encodes, decodes and prints a fixed-size service receipt, and a wrapper that puts a signature
 * behind it. Each step returns the unused part of the buffer and the next step starts there, so
 * encoding and decoding must handle the fields in the same order. The version and grade bytes are
 * range-checked on the way in, and the first failure ends the call with its error.
 */
#include "tolm_yro/protocol/sn_service_receipt.h"

#include <fmt/format.h>

#include "tolm_base/base/error.h"
#include "tolm_base/base/logged_error.h"
#include "tolm_base/base/time.h"

namespace tolm_yro::protocol {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
namespace raw = tolm_base::codec::raw;

namespace {

// Logs the error as well as returning it, so running out of room at the version or grade byte
// leaves a trace under kReceiptTarget.
HalvoError short_buffer(std::string_view op, std::string_view type, size_t got) {
  return tolm_base::logged_error(kReceiptTarget, HalvoErrorCode::OutOfLimit,
                                 fmt::format("not enough buffer for {} {}, except=1, got={}", op, type, got));
}

// Whole milliseconds, wrapping at 2^32.
uint32_t duration_ms(std::chrono::nanoseconds d) {
  // The unsigned cast below would turn a negative count into a huge number, so it is sent as 0.
  if (d.count() < 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(d.count()) / 1000000);
}

std::string duration_text(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out = fmt::format("{}", ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1.0009 s leaves 900000 ns, printed as
    // 000900000 and cut to 0009.
    std::string digits = fmt::format("{:09}", frac < 0 ? -frac : frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace

// Version 0 comes back as Invalid, not as an error, so a successful decode does not mean that the
// version is Current.
HalvoResult<SnServiceReceiptVersion> receipt_version_try_from(uint8_t v) {
  if (v == 0) return SnServiceReceiptVersion::Invalid;
  if (v == 1) return SnServiceReceiptVersion::Current;
  return HalvoError(HalvoErrorCode::UnSupport, fmt::format("unsupport version({})", v));
}

std::string_view debug_name(SnServiceReceiptVersion v) {
  return v == SnServiceReceiptVersion::Current ? "Current" : "Invalid";
}

HalvoResult<MutBytes> raw_encode(SnServiceReceiptVersion v, MutBytes buf) {
  if (buf.empty()) return short_buffer("encode", "SnServiceReceiptVersion", 0);
  buf[0] = static_cast<uint8_t>(v);
  return buf.subspan(1);
}

HalvoResult<Decoded<SnServiceReceiptVersion>> raw_decode_receipt_version(ConstBytes buf) {
  if (buf.empty()) return short_buffer("decode", "SnServiceReceiptVersion", 0);
  HALVO_TRY(SnServiceReceiptVersion v, receipt_version_try_from(buf[0]));
  return Decoded<SnServiceReceiptVersion>{v, buf.subspan(1)};
}

HalvoResult<SnServiceGrade> grade_try_from(uint8_t v) {
  // The limit must follow the highest enumerator, since the cast below does no check of its own.
  if (v > 5) return HalvoError(HalvoErrorCode::InvalidParam, "invalid SnServiceGrade value");
  return static_cast<SnServiceGrade>(v);
}

std::string_view debug_name(SnServiceGrade g) {
  switch (g) {
    case SnServiceGrade::None: return "None";
    case SnServiceGrade::Discard: return "Discard";
    case SnServiceGrade::Passable: return "Passable";
    case SnServiceGrade::Normal: return "Normal";
    case SnServiceGrade::Fine: return "Fine";
    case SnServiceGrade::Wonderfull: return "Wonderfull";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new grade has no case.
  return "None";
}

HalvoResult<MutBytes> raw_encode(SnServiceGrade g, MutBytes buf) {
  if (buf.empty()) return short_buffer("encode", "SnServiceGrade", 0);
  buf[0] = static_cast<uint8_t>(g);
  return buf.subspan(1);
}

HalvoResult<Decoded<SnServiceGrade>> raw_decode_grade(ConstBytes buf) {
  if (buf.empty()) return short_buffer("decode", "SnServiceGrade", 0);
  HALVO_TRY(SnServiceGrade g, grade_try_from(buf[0]));
  return Decoded<SnServiceGrade>{g, buf.subspan(1)};
}

HalvoResult<MutBytes> SnServiceReceipt::raw_encode(MutBytes buf, Purpose p) const {
  // The protocol:: prefix is needed because the member raw_encode hides the free functions of that
  // name.
  HALVO_TRY(buf, protocol::raw_encode(version, buf));
  HALVO_TRY(buf, protocol::raw_encode(grade, buf));
  HALVO_TRY(buf, raw::encode(rto, buf, p));
  HALVO_TRY(buf, raw::encode(duration_ms(duration), buf, p));
  HALVO_TRY(buf, raw::encode(tolm_base::halvo_time_from_system_time(start_time), buf, p));
  // The order in the braces is the wire order and must match the pointer list in raw_decode.
  for (uint32_t n : {ping_count, ping_resp_count, called_count, call_peer_count, connect_peer_count}) {
    HALVO_TRY(buf, raw::encode(n, buf, p));
  }
  HALVO_TRY(buf, raw::encode(call_delay, buf, p));
  return buf;
}

HalvoResult<Decoded<SnServiceReceipt>> SnServiceReceipt::raw_decode(ConstBytes buf) {
  SnServiceReceipt r;
  HALVO_TRY(auto version, raw_decode_receipt_version(buf));
  r.version = version.first;
  HALVO_TRY(auto grade, raw_decode_grade(version.second));
  r.grade = grade.first;
  buf = grade.second;
  HALVO_TRY(buf, raw::decode_into(r.rto, buf));
  uint32_t ms = 0;
  HALVO_TRY(buf, raw::decode_into(ms, buf));
  // For 1500 ms this gives 1 s + 500 ms. Anything finer than a millisecond was dropped on
  // encoding, so such a duration does not compare equal after a round trip.
  r.duration = std::chrono::seconds(ms / 1000) + std::chrono::milliseconds(ms % 1000);
  uint64_t start = 0;
  HALVO_TRY(buf, raw::decode_into(start, buf));
  // A start before 1970 is refused before it is converted; the epoch itself passes.
  if (start < tolm_base::base::time::kUnixEpochTime) return HalvoError(HalvoErrorCode::InvalidData, "invalid timestamp");
  r.start_time = tolm_base::halvo_time_to_system_time(start);
  for (uint32_t* n : {&r.ping_count, &r.ping_resp_count, &r.called_count, &r.call_peer_count, &r.connect_peer_count}) {
    HALVO_TRY(buf, raw::decode_into(*n, buf));
  }
  HALVO_TRY(buf, raw::decode_into(r.call_delay, buf));
  return Decoded<SnServiceReceipt>{r, buf};
}

// Prints the duration as held in memory, so it can show fractions of a millisecond that the wire
// form drops.
std::string SnServiceReceipt::debug_string() const {
  return fmt::format(
      "SnServiceReceipt {{ version: {}, grade: {}, rto: {}, duration: {}, start_time: {}, ping_count: {}, "
      "ping_resp_count: {}, called_count: {}, call_peer_count: {}, connect_peer_count: {}, call_delay: {} }}",
      debug_name(version), debug_name(grade), rto, duration_text(duration),
      tolm_base::halvo_time_format(tolm_base::halvo_time_from_system_time(start_time)), ping_count,
      ping_resp_count, called_count, call_peer_count, connect_peer_count, call_delay);
}

HalvoResult<size_t> ReceiptWithSignature::raw_measure(Purpose p) const {
  HALVO_TRY(size_t n, signature.raw_measure(p));
  // The receipt has no variable part, so only the signature has to be measured.
  return SnServiceReceipt::kRawLen + n;
}

HalvoResult<MutBytes> ReceiptWithSignature::raw_encode(MutBytes buf, Purpose p) const {
  HALVO_TRY(buf, receipt.raw_encode(buf, p));
  return signature.raw_encode(buf, p);
}

HalvoResult<Decoded<ReceiptWithSignature>> ReceiptWithSignature::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto r, SnServiceReceipt::raw_decode(buf));
  // The signature begins at the first byte the receipt did not use; what follows it goes back to
  // the caller.
  HALVO_TRY(auto s, tolm_base::crypto::signature::Signature::raw_decode(r.second));
  return Decoded<ReceiptWithSignature>{ReceiptWithSignature{r.first, std::move(s.first)}, s.second};
}

}  // namespace tolm_yro::protocol
