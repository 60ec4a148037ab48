#pragma once
// The chunk channel's messages. Interest and RespInterest travel as
// datagrams on vport 1, led by a channel command byte (0 and 1) and a u16
// flags word that says which optional fields follow; their session id is the
// datagram's sequence, never in the body. PieceData, PieceControl and
// RespEstimate travel as raw data inside an active tunnel, led by their
// package command code (0x60, 0x61, 0x62); the tunnel's raw-data header
// comes before that byte.
//
// Encoders write into the caller's buffer and return the rest; decoders take
// the bytes after the command byte and return the value and the rest.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/device.h"
#include "tolm_yro/ndn/channel/piece_session_type.h"
#include "tolm_yro/types/temp_seq.h"

namespace tolm_yro::datagram {
struct DatagramOptions;
}

namespace tolm_yro::ndn::channel {

using tolm_base::ChunkId;
using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using types::TempSeq;
using raw::ConstBytes;
using raw::Decoded;
using raw::MutBytes;

// Every chunk-channel message fits one package buffer of this size.
inline constexpr size_t kPackageBufferLen = 1472;
// The channel command bytes of the two datagram messages.
inline constexpr uint8_t kInterestCommand = 0;
inline constexpr uint8_t kRespInterestCommand = 1;

// Piece indices start <= index < end.
struct IndexRange {
  uint32_t start = 0;
  uint32_t end = 0;
  HALVO_RAW_FIELDS(start, end)
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};
using LostIndex = std::vector<IndexRange>;
// [3..4, 5..8]
std::string debug_string(const LostIndex& ranges);

struct Interest {
  TempSeq session_id;
  ChunkId chunk;
  PieceSessionType prefer_type;
  std::optional<DeviceId> from;
  std::optional<std::string> referer;

  // Sets the options' sequence to the session id. OutOfLimit when the
  // buffer (the sender's 1472 bytes) cannot hold it.
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, datagram::DatagramOptions& options) const;
  // `sequence` is the datagram's: InvalidData when it has none.
  [[nodiscard]] static HalvoResult<Decoded<Interest>> raw_decode(ConstBytes body,
                                                                 std::optional<TempSeq> sequence);
  std::string to_string() const;
  friend bool operator==(const Interest&, const Interest&) = default;
};

struct RespInterest {
  TempSeq session_id;
  ChunkId chunk;
  HalvoErrorCode err;  // its u16 wire code; a code the table lacks reads Unknown
  std::optional<DeviceId> redirect;
  std::optional<std::string> redirect_referer;
  std::optional<DeviceId> to;

  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, datagram::DatagramOptions& options) const;
  [[nodiscard]] static HalvoResult<Decoded<RespInterest>> raw_decode(ConstBytes body,
                                                                     std::optional<TempSeq> sequence);
  std::string to_string() const;
  friend bool operator==(const RespInterest&, const RespInterest&) = default;
};

// Where a piece sits: a type byte (0 Raptor, 1 Range), a u32 and a u16. For
// Range the u32 is the piece index and the u16 the range size the chunk is
// cut by.
struct PieceDesc {
  enum class Kind : uint8_t { Raptor = 0, Range = 1 };
  static constexpr size_t kLen = 7;

  Kind kind = Kind::Range;
  uint32_t index = 0;
  uint16_t size = 0;

  static constexpr PieceDesc range(uint32_t index, uint16_t size) { return {Kind::Range, index, size}; }
  static constexpr PieceDesc raptor(uint32_t index, uint16_t size) { return {Kind::Raptor, index, size}; }

  // Range(2, 1416)
  std::string debug_string() const;

  static constexpr std::optional<size_t> raw_bytes() { return kLen; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return kLen; }
  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf, raw::Purpose) const;
  [[nodiscard]] static HalvoResult<Decoded<PieceDesc>> raw_decode(ConstBytes buf);
  friend bool operator==(const PieceDesc&, const PieceDesc&) = default;
};

struct PieceData {
  // The fields after the code byte; the data follows them.
  static constexpr size_t header_len = 47;
  static constexpr size_t kEstSeqOffset = 1;

  std::optional<TempSeq> est_seq;  // 0 on the wire: none
  TempSeq session_id;
  ChunkId chunk;
  PieceDesc desc;
  std::vector<uint8_t> data;

  // The code byte and the header with no estimate sequence (48 bytes); the
  // caller writes the data behind it.
  [[nodiscard]] static HalvoResult<MutBytes> encode_header(MutBytes buf, TempSeq session_id, const ChunkId& chunk,
                                                           const PieceDesc& desc);
  // Patches the estimate sequence of an encoded piece (its bytes 1 to 4).
  [[nodiscard]] static HalvoResult<void> reset_estimate(MutBytes package, TempSeq est_seq);

  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf) const;
  [[nodiscard]] static HalvoResult<PieceData> raw_decode(ConstBytes body);
  friend bool operator==(const PieceData&, const PieceData&) = default;
};

enum class PieceControlCommand : uint8_t { Continue = 0, Finish = 1, Pause = 2, Cancel = 3 };
std::string_view debug_name(PieceControlCommand command);

struct PieceControl {
  // Ranges one package of a split send carries.
  static constexpr size_t kRangesPerPackage = 125;

  TempSeq sequence;
  TempSeq session_id;
  ChunkId chunk;
  PieceControlCommand command = PieceControlCommand::Continue;
  std::optional<uint32_t> max_index;
  std::optional<LostIndex> lost_index;

  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf) const;
  [[nodiscard]] static HalvoResult<Decoded<PieceControl>> raw_decode(ConstBytes body);

  // A tunnel's raw-data send: the buffer starts with the header room the
  // tunnel fills in.
  using RawSend = std::function<HalvoResult<size_t>(std::span<uint8_t>)>;
  // One package in a zero-filled 1472-byte buffer, after `header_len` bytes
  // left for the tunnel's raw-data header (8 on UDP, 2 on TCP).
  [[nodiscard]] HalvoResult<void> send(size_t header_len, const RawSend& send_raw) const;
  // A Continue's lost ranges go out in runs of at most 125 ranges a package,
  // each with the same header and max_index; anything else goes as send().
  [[nodiscard]] HalvoResult<void> split_send(size_t header_len, const RawSend& send_raw) const;

  std::string to_string() const;
  friend bool operator==(const PieceControl&, const PieceControl&) = default;
};

// The piece receiver's answer to a PieceData with an estimate sequence:
// travels under the command code ChannelEstimate.
struct RespEstimate {
  static constexpr size_t kLen = 13;  // with the code byte

  TempSeq sequence;
  uint64_t recved = 0;

  [[nodiscard]] HalvoResult<MutBytes> raw_encode(MutBytes buf) const;
  [[nodiscard]] static HalvoResult<Decoded<RespEstimate>> raw_decode(ConstBytes body);
  friend bool operator==(const RespEstimate&, const RespEstimate&) = default;
};

// A datagram of vport 1 by its first byte: InvalidParam "invalid channel
// command value" for a byte that is neither 0 nor 1.
using ChannelDatagram = std::variant<Interest, RespInterest>;
[[nodiscard]] HalvoResult<ChannelDatagram> decode_channel_datagram(ConstBytes datagram,
                                                                   std::optional<TempSeq> sequence);

// Raw data of a tunnel by its package command code: an unknown code fails as
// the code's own conversion does, a known one that is no chunk-channel
// package with InvalidParam "invalid channel command value".
using ChannelPackage = std::variant<PieceData, PieceControl, RespEstimate>;
[[nodiscard]] HalvoResult<ChannelPackage> decode_channel_package(ConstBytes raw_data);

}  // namespace tolm_yro::ndn::channel
