#pragma once
// The record of the service an SN gave a device over a period, carried
// (signed) in SN pings. 38 bytes on the wire, every field fixed-width; the
// wire order puts the two bytes and rto first and call_delay last.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/crypto/signature.h"

namespace tolm_yro::protocol {

inline constexpr std::string_view kReceiptTarget = "tolm_yro::sn::receipt";

using tolm_base::HalvoResult;
using tolm_base::codec::raw::ConstBytes;
using tolm_base::codec::raw::Decoded;
using tolm_base::codec::raw::MutBytes;
using tolm_base::codec::raw::Purpose;

enum class SnServiceReceiptVersion : uint8_t { Invalid = 0, Current = 1 };

// 0 and 1; any other byte is UnSupport "unsupport version(<byte>)".
[[nodiscard]] HalvoResult<SnServiceReceiptVersion> receipt_version_try_from(uint8_t v);
std::string_view debug_name(SnServiceReceiptVersion v);  // "Invalid", "Current"
[[nodiscard]] HalvoResult<MutBytes> raw_encode(SnServiceReceiptVersion v, MutBytes buf);
[[nodiscard]] HalvoResult<Decoded<SnServiceReceiptVersion>> raw_decode_receipt_version(ConstBytes buf);

enum class SnServiceGrade : uint8_t { None = 0, Discard = 1, Passable = 2, Normal = 3, Fine = 4, Wonderfull = 5 };

// 0 to 5; any other byte is InvalidParam "invalid SnServiceGrade value".
[[nodiscard]] HalvoResult<SnServiceGrade> grade_try_from(uint8_t v);
// The variant's name as it stands: "None" .. "Wonderfull".
std::string_view debug_name(SnServiceGrade g);
[[nodiscard]] HalvoResult<MutBytes> raw_encode(SnServiceGrade g, MutBytes buf);
[[nodiscard]] HalvoResult<Decoded<SnServiceGrade>> raw_decode_grade(ConstBytes buf);

struct SnServiceReceipt {
  static constexpr size_t kRawLen = 38;

  SnServiceReceiptVersion version = SnServiceReceiptVersion::Current;
  SnServiceGrade grade = SnServiceGrade::None;
  uint16_t rto = 0;
  // Travels in whole milliseconds, modulo 2^32; a negative one as 0.
  std::chrono::nanoseconds duration{0};
  // Travels as microseconds since 1601-01-01; before 1970 it reads as 1970.
  std::chrono::system_clock::time_point start_time{};
  uint32_t ping_count = 0;
  uint32_t ping_resp_count = 0;
  uint32_t called_count = 0;
  uint32_t call_peer_count = 0;
  uint32_t connect_peer_count = 0;
  uint16_t call_delay = 0;

  friend bool operator==(const SnServiceReceipt&, const SnServiceReceipt&) = default;

  static constexpr std::optional<size_t> raw_bytes() { return kRawLen; }
  HalvoResult<size_t> raw_measure(Purpose) const { return kRawLen; }
  // On a short buffer the fields that fit stay written.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const;
  [[nodiscard]] static HalvoResult<Decoded<SnServiceReceipt>> raw_decode(ConstBytes buf);

  // SnServiceReceipt { version: Current, grade: Fine, rto: 300, duration: 1.5s, ... }
  std::string debug_string() const;
};

struct ReceiptWithSignature {
  SnServiceReceipt receipt;
  tolm_base::crypto::signature::Signature signature;

  friend bool operator==(const ReceiptWithSignature&, const ReceiptWithSignature&) = default;

  HalvoResult<size_t> raw_measure(Purpose p) const;
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, Purpose p) const;
  [[nodiscard]] static HalvoResult<Decoded<ReceiptWithSignature>> raw_decode(ConstBytes buf);
};

}  // namespace tolm_yro::protocol
