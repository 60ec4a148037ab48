/*
 * Converts the channel's messages to wire bytes and back. Encoders write a message from its
 * command byte onward into a buffer and return the unused tail, while decoders start just behind
 * that byte. The two dispatch functions at the end read the command byte and choose the decoder.
 * Interest and RespInterest carry their session id outside the bytes, in the datagram's sequence
 * option, whereas PieceData and PieceControl hold it in the body. Fields that may be absent are
 * announced by a flags word, except PieceData's estimate sequence, where zero means none. Nothing
 * is shared between calls, so encoder and decoder agree only through field order and these
 * constants.
 */
#include "tolm_yro/ndn/channel/packages.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/protocol/package_code.h"

namespace tolm_yro::ndn::channel {

namespace {

using protocol::PackageCmdCode;

// Each message type has its own flags word, so the same bit value can be used again in another
// group. A bit says only that a field is present; its place on the wire comes from the order of
// the encoder's statements.
constexpr uint16_t kInterestReferer = 0x0001;
constexpr uint16_t kInterestFrom = 0x0002;
constexpr uint16_t kRespRedirect = 0x0001;
constexpr uint16_t kRespRedirectReferer = 0x0002;
constexpr uint16_t kRespTo = 0x0004;
constexpr uint16_t kControlMaxIndex = 0x0001;
constexpr uint16_t kControlLostIndex = 0x0002;

// Optional fields in their text forms: None, or Some(...) around the value's.
template <class T, class F>
std::string opt_text(const std::optional<T>& v, F&& text) {
  return v ? "Some(" + text(*v) + ")" : std::string("None");
}
std::string device_text(const DeviceId& id) { return id.to_string(); }
std::string quoted(const std::string& s) { return tolm_base::base::error::quote_debug(s); }

// Decodes into a local first, so the optional is filled only on success and a failed decode leaves
// it as it was. Call it only when the field's flag bit is set, since an absent field takes no
// bytes and the next field's bytes would be read instead.
template <class T>
[[nodiscard]] HalvoResult<ConstBytes> decode_optional_field(std::optional<T>& out, ConstBytes buf) {
  T v{};
  HALVO_TRY(ConstBytes rest, raw::decode_into(v, buf));
  out = std::move(v);
  return rest;
}

// The flags word sits right after the command byte and is written last, once
// the fields behind it are known to fit.
void write_flags(MutBytes message, uint16_t flags) { raw::store_be<uint16_t>(message.data() + 1, flags); }

}  // namespace

// Ranges 3 to 5 and 9 to 10 print as "[3..5, 9..10]", and an empty list as "[]".
std::string debug_string(const LostIndex& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}..{}", ranges[i].start, ranges[i].end);
  }
  out += "]";
  return out;
}

// ---- Interest ------------------------------------------------------------------------

HalvoResult<MutBytes> Interest::raw_encode(MutBytes buf, datagram::DatagramOptions& options) const {
  HALVO_TRY(MutBytes rest, raw::encode(kInterestCommand, buf));
  // Holds the place of the flags word, which is filled in at the end. The buffer must begin at the
  // message itself, because write_flags counts its offset from the buffer's start.
  HALVO_TRY(rest, raw::encode(uint16_t{0}, rest));
  HALVO_TRY(rest, raw::encode(chunk, rest));
  HALVO_TRY(rest, raw::encode(prefer_type, rest));
  uint16_t flags = 0;
  if (referer) {
    HALVO_TRY(rest, raw::encode(*referer, rest));
    flags |= kInterestReferer;
  }
  if (from) {
    HALVO_TRY(rest, raw::encode(*from, rest));
    flags |= kInterestFrom;
  }
  write_flags(buf, flags);
  // Set only after every field has fitted, so a failed encode leaves the caller's options
  // untouched. The message must be sent with these options: the decoder refuses an Interest that
  // arrives without a sequence.
  options.sequence = session_id;
  return rest;
}

HalvoResult<Decoded<Interest>> Interest::raw_decode(ConstBytes body, std::optional<TempSeq> sequence) {
  if (!sequence) return HalvoError(HalvoErrorCode::InvalidData, "Interest package should has sequence");
  HALVO_TRY(auto flags, raw::decode<uint16_t>(body));
  Interest out;
  out.session_id = *sequence;
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.chunk, flags.second));
  HALVO_TRY(rest, raw::decode_into(out.prefer_type, rest));
  // The fields must be read in the order raw_encode writes them, referer before from, whatever the
  // values of their bits. Bits other than these two are ignored.
  if (flags.first & kInterestReferer) {
    HALVO_TRY(rest, decode_optional_field(out.referer, rest));
  }
  if (flags.first & kInterestFrom) {
    HALVO_TRY(rest, decode_optional_field(out.from, rest));
  }
  return Decoded<Interest>{std::move(out), rest};
}

std::string Interest::to_string() const {
  // The text puts from ahead of referer, the reverse of their order on the wire.
  return fmt::format("Interest {{ session_id: {}, chunk: {}, prefer_type: {}, from: {}, referer: {} }}",
                     session_id.debug_string(), chunk.to_string(), prefer_type.debug_string(),
                     opt_text(from, device_text), opt_text(referer, quoted));
}

// ---- RespInterest --------------------------------------------------------------------

HalvoResult<MutBytes> RespInterest::raw_encode(MutBytes buf, datagram::DatagramOptions& options) const {
  HALVO_TRY(MutBytes rest, raw::encode(kRespInterestCommand, buf));
  HALVO_TRY(rest, raw::encode(uint16_t{0}, rest));
  HALVO_TRY(rest, raw::encode(chunk, rest));
  // The error code is written every time, so it needs no flag and sits ahead of the optional
  // fields.
  HALVO_TRY(rest, raw::encode(err.as_u16(), rest));
  // With redirect and to set but no redirect_referer, the word becomes 0x0001 | 0x0004 = 0x0005,
  // and to follows redirect directly because the absent field leaves no gap.
  uint16_t flags = 0;
  if (redirect) {
    HALVO_TRY(rest, raw::encode(*redirect, rest));
    flags |= kRespRedirect;
  }
  if (redirect_referer) {
    HALVO_TRY(rest, raw::encode(*redirect_referer, rest));
    flags |= kRespRedirectReferer;
  }
  if (to) {
    HALVO_TRY(rest, raw::encode(*to, rest));
    flags |= kRespTo;
  }
  write_flags(buf, flags);
  options.sequence = session_id;
  return rest;
}

HalvoResult<Decoded<RespInterest>> RespInterest::raw_decode(ConstBytes body, std::optional<TempSeq> sequence) {
  if (!sequence) return HalvoError(HalvoErrorCode::InvalidData, "RespInterest package should has sequence");
  HALVO_TRY(auto flags, raw::decode<uint16_t>(body));
  RespInterest out;
  out.session_id = *sequence;
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.chunk, flags.second));
  HALVO_TRY(auto err, raw::decode<uint16_t>(rest));
  out.err = HalvoErrorCode::from_u16(err.first);
  rest = err.second;
  if (flags.first & kRespRedirect) {
    HALVO_TRY(rest, decode_optional_field(out.redirect, rest));
  }
  if (flags.first & kRespRedirectReferer) {
    HALVO_TRY(rest, decode_optional_field(out.redirect_referer, rest));
  }
  if (flags.first & kRespTo) {
    HALVO_TRY(rest, decode_optional_field(out.to, rest));
  }
  return Decoded<RespInterest>{std::move(out), rest};
}

std::string RespInterest::to_string() const {
  return fmt::format(
      "RespInterest {{ session_id: {}, chunk: {}, err: {}, redirect: {}, redirect_referer: {}, to: {} }}",
      session_id.debug_string(), chunk.to_string(), err.debug_string(), opt_text(redirect, device_text),
      opt_text(redirect_referer, quoted), opt_text(to, device_text));
}

// ---- PieceDesc ------------------------------------------------------------------------

std::string PieceDesc::debug_string() const {
  return fmt::format("{}({}, {})", kind == Kind::Range ? "Range" : "Raptor", index, size);
}

HalvoResult<MutBytes> PieceDesc::raw_encode(MutBytes buf, raw::Purpose p) const {
  HALVO_TRY(MutBytes rest, raw::encode(static_cast<uint8_t>(kind), buf, p));
  HALVO_TRY(rest, raw::encode(index, rest, p));
  return raw::encode(size, rest, p);
}

HalvoResult<Decoded<PieceDesc>> PieceDesc::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto type, raw::decode<uint8_t>(buf));
  // Checked before the cast, so that no unknown byte becomes a Kind. The bound relies on Range
  // having the highest value; a kind numbered above it would be refused here until the bound
  // moves.
  if (type.first > static_cast<uint8_t>(Kind::Range)) {
    return HalvoError(HalvoErrorCode::InvalidData, "invalid piece desc type code");
  }
  PieceDesc out;
  out.kind = static_cast<Kind>(type.first);
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.index, type.second));
  HALVO_TRY(rest, raw::decode_into(out.size, rest));
  return Decoded<PieceDesc>{out, rest};
}

// ---- PieceData ------------------------------------------------------------------------

HalvoResult<MutBytes> PieceData::encode_header(MutBytes buf, TempSeq session_id, const ChunkId& chunk,
                                               const PieceDesc& desc) {
  // header_len leaves out the command byte, hence the extra one. The fixed layout is the command
  // at byte 0, the estimate sequence at 1 to 4, the session id at 5 to 8 and the chunk id from 9,
  // with the piece description right behind it.
  if (buf.size() < 1 + header_len) return raw::not_enough_buffer("PieceData header");
  buf[0] = protocol::as_u8(PackageCmdCode::PieceData);
  // Zero means that the piece carries no estimate sequence. The word is always present, so
  // reset_estimate can fill it later without moving anything behind it.
  raw::store_be<uint32_t>(buf.data() + 1, 0);
  raw::store_be<uint32_t>(buf.data() + 5, session_id.value());
  std::memcpy(buf.data() + 9, chunk.as_array().data(), ChunkId::kLen);
  return desc.raw_encode(buf.subspan(9 + ChunkId::kLen), std::nullopt);
}

// Stamps an already encoded package in place, leaving its other bytes alone. The package must
// start at the command byte, and a sequence of value zero would be read back as no estimate at
// all.
HalvoResult<void> PieceData::reset_estimate(MutBytes package, TempSeq est_seq) {
  if (package.size() < kEstSeqOffset + 4) return raw::not_enough_buffer("u32");
  raw::store_be<uint32_t>(package.data() + kEstSeqOffset, est_seq.value());
  return {};
}

HalvoResult<MutBytes> PieceData::raw_encode(MutBytes buf) const {
  HALVO_TRY(MutBytes rest, encode_header(buf, session_id, chunk, desc));
  if (est_seq) HALVO_CHECK(reset_estimate(buf, *est_seq));
  if (rest.size() < data.size()) return raw::not_enough_buffer("PieceData data");
  // An empty vector may hand out a null pointer, which memcpy must not be given even for a length
  // of zero.
  if (!data.empty()) std::memcpy(rest.data(), data.data(), data.size());
  return rest.subspan(data.size());
}

HalvoResult<PieceData> PieceData::raw_decode(ConstBytes body) {
  PieceData out;
  HALVO_TRY(auto est, raw::decode<uint32_t>(body));
  if (est.first != 0) out.est_seq = TempSeq(est.first);
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.session_id, est.second));
  HALVO_TRY(rest, raw::decode_into(out.chunk, rest));
  HALVO_TRY(rest, raw::decode_into(out.desc, rest));
  // The payload has no length field of its own: whatever follows the description is taken as piece
  // data. The caller must therefore pass exactly one package, as padding or a second message would
  // end up in the piece.
  out.data.assign(rest.begin(), rest.end());
  return out;
}

// ---- PieceControl ----------------------------------------------------------------------

std::string_view debug_name(PieceControlCommand command) {
  switch (command) {
    case PieceControlCommand::Continue: return "Continue";
    case PieceControlCommand::Finish: return "Finish";
    case PieceControlCommand::Pause: return "Pause";
    case PieceControlCommand::Cancel: return "Cancel";
  }
  return "Unknown";
}

namespace {

// The code byte, a zero flags word and the fields up to the command.
HalvoResult<MutBytes> encode_control_head(const PieceControl& c, MutBytes buf) {
  HALVO_TRY(MutBytes rest, raw::encode(protocol::as_u8(PackageCmdCode::PieceControl), buf));
  HALVO_TRY(rest, raw::encode(uint16_t{0}, rest));
  HALVO_TRY(rest, raw::encode(c.sequence, rest));
  HALVO_TRY(rest, raw::encode(c.session_id, rest));
  HALVO_TRY(rest, raw::encode(c.chunk, rest));
  return raw::encode(static_cast<uint8_t>(c.command), rest);
}

// The length is found by subtraction, so rest must be the tail of this same buffer. If 2000 bytes
// were given and 1850 are left, the first 150 go out, including the header space reserved in front
// of the message. The bytes belong to the caller's local buffer, so send_raw must not keep the
// span after it returns.
HalvoResult<void> send_used(std::span<uint8_t> buf, MutBytes rest, const PieceControl::RawSend& send_raw) {
  HALVO_CHECK(send_raw(buf.first(buf.size() - rest.size())));
  return {};
}

}  // namespace

HalvoResult<MutBytes> PieceControl::raw_encode(MutBytes buf) const {
  HALVO_TRY(MutBytes rest, encode_control_head(*this, buf));
  uint16_t flags = 0;
  if (max_index) {
    HALVO_TRY(rest, raw::encode(*max_index, rest));
    flags |= kControlMaxIndex;
  }
  if (lost_index) {
    HALVO_TRY(rest, raw::encode(*lost_index, rest));
    flags |= kControlLostIndex;
  }
  write_flags(buf, flags);
  return rest;
}

HalvoResult<Decoded<PieceControl>> PieceControl::raw_decode(ConstBytes body) {
  HALVO_TRY(auto flags, raw::decode<uint16_t>(body));
  PieceControl out;
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.sequence, flags.second));
  HALVO_TRY(rest, raw::decode_into(out.session_id, rest));
  HALVO_TRY(rest, raw::decode_into(out.chunk, rest));
  HALVO_TRY(auto command, raw::decode<uint8_t>(rest));
  // As with the piece kind, the range check comes before the cast and depends on Cancel being the
  // highest command value.
  if (command.first > static_cast<uint8_t>(PieceControlCommand::Cancel)) {
    return HalvoError(HalvoErrorCode::InvalidData, "invalid piece control command code");
  }
  out.command = static_cast<PieceControlCommand>(command.first);
  rest = command.second;
  if (flags.first & kControlMaxIndex) {
    HALVO_TRY(rest, decode_optional_field(out.max_index, rest));
  }
  if (flags.first & kControlLostIndex) {
    HALVO_TRY(rest, decode_optional_field(out.lost_index, rest));
  }
  return Decoded<PieceControl>{std::move(out), rest};
}

HalvoResult<void> PieceControl::send(size_t header_len, const RawSend& send_raw) const {
  std::vector<uint8_t> buf(kPackageBufferLen, 0);
  // Must come before the subspan below, whose offset may not exceed the buffer's size.
  if (header_len > buf.size()) return raw::not_enough_buffer("raw data header");
  HALVO_TRY(MutBytes rest, raw_encode(MutBytes(buf).subspan(header_len)));
  return send_used(buf, rest, send_raw);
}

// Spreads a long list of lost ranges over several packages, each a complete Continue report with
// the same sequence, session id and max_index. If kRangesPerPackage were 100, 250 ranges would go
// out as 100, 100 and 50. The first failure ends the loop, by which time earlier packages have
// already been sent.
HalvoResult<void> PieceControl::split_send(size_t header_len, const RawSend& send_raw) const {
  // An empty list still goes out once, so the uploader hears the report.
  if (command != PieceControlCommand::Continue || !lost_index || lost_index->empty()) {
    return send(header_len, send_raw);
  }
  std::vector<uint8_t> buf(kPackageBufferLen, 0);
  if (header_len > buf.size()) return raw::not_enough_buffer("raw data header");
  const MutBytes message = MutBytes(buf).subspan(header_len);
  HALVO_TRY(MutBytes body, encode_control_head(*this, message));
  // Every package of the split has the same optional fields, so one flags word serves them all.
  // Writing it before the fields is fine here, because a field that does not fit returns before
  // anything is sent.
  write_flags(message, static_cast<uint16_t>(kControlLostIndex | (max_index ? kControlMaxIndex : 0)));
  const std::span<const IndexRange> all(*lost_index);
  for (size_t at = 0; at < all.size(); at += kRangesPerPackage) {
    // Starts again right behind the shared head, so each run overwrites the one before. A shorter
    // last run leaves old bytes behind it in the buffer, but send_used cuts the package off at
    // rest. The field order must stay that of raw_encode, max_index before the ranges, since the
    // same decoder reads both.
    MutBytes rest = body;
    if (max_index) {
      HALVO_TRY(rest, raw::encode(*max_index, rest));
    }
    const auto run = all.subspan(at, std::min(kRangesPerPackage, all.size() - at));
    HALVO_TRY(rest, raw::encode(LostIndex(run.begin(), run.end()), rest));
    HALVO_CHECK(send_used(buf, rest, send_raw));
  }
  return {};
}

std::string PieceControl::to_string() const {
  return fmt::format(
      "PieceControl {{ sequence: {}, session_id: {}, chunk: {}, command: {}, max_index: {}, lost_index: {} }}",
      sequence.debug_string(), session_id.debug_string(), chunk.to_string(), debug_name(command),
      opt_text(max_index, [](uint32_t v) { return std::to_string(v); }),
      opt_text(lost_index, [](const LostIndex& l) { return debug_string(l); }));
}

// ---- RespEstimate ----------------------------------------------------------------------

HalvoResult<MutBytes> RespEstimate::raw_encode(MutBytes buf) const {
  HALVO_TRY(MutBytes rest, raw::encode(protocol::as_u8(PackageCmdCode::ChannelEstimate), buf));
  // Both fields are always present, so this message has no flags word.
  HALVO_TRY(rest, raw::encode(sequence, rest));
  return raw::encode(recved, rest);
}

HalvoResult<Decoded<RespEstimate>> RespEstimate::raw_decode(ConstBytes body) {
  RespEstimate out;
  HALVO_TRY(ConstBytes rest, raw::decode_into(out.sequence, body));
  HALVO_TRY(rest, raw::decode_into(out.recved, rest));
  return Decoded<RespEstimate>{out, rest};
}

// ---- dispatch -------------------------------------------------------------------------

HalvoResult<ChannelDatagram> decode_channel_datagram(ConstBytes datagram, std::optional<TempSeq> sequence) {
  // The sequence comes from the datagram's options rather than its bytes, and is passed on because
  // both decoders fail without it.
  if (datagram.empty()) return raw::not_enough_buffer("u8");
  const ConstBytes body = datagram.subspan(1);
  switch (datagram[0]) {
    case kInterestCommand: {
      HALVO_TRY(auto d, Interest::raw_decode(body, sequence));
      return ChannelDatagram(std::move(d.first));
    }
    case kRespInterestCommand: {
      HALVO_TRY(auto d, RespInterest::raw_decode(body, sequence));
      return ChannelDatagram(std::move(d.first));
    }
    default:
      return HalvoError(HalvoErrorCode::InvalidParam, "invalid channel command value");
  }
}

HalvoResult<ChannelPackage> decode_channel_package(ConstBytes raw_data) {
  if (raw_data.empty()) return raw::not_enough_buffer("u8");
  // A byte that is no package code at all fails here; the default case below catches codes that
  // are valid elsewhere but do not belong to a channel.
  HALVO_TRY(PackageCmdCode code, protocol::package_cmd_code_try_from(raw_data[0]));
  const ConstBytes body = raw_data.subspan(1);
  switch (code) {
    case PackageCmdCode::PieceData: {
      HALVO_TRY(PieceData piece, PieceData::raw_decode(body));
      return ChannelPackage(std::move(piece));
    }
    case PackageCmdCode::PieceControl: {
      // Only the decoded message is kept. Any bytes left behind its last field are dropped without
      // an error, and the same holds for the estimate answer below.
      HALVO_TRY(auto d, PieceControl::raw_decode(body));
      return ChannelPackage(std::move(d.first));
    }
    case PackageCmdCode::ChannelEstimate: {
      HALVO_TRY(auto d, RespEstimate::raw_decode(body));
      return ChannelPackage(d.first);
    }
    default:
      return HalvoError(HalvoErrorCode::InvalidParam, "invalid channel command value");
  }
}

}  // namespace tolm_yro::ndn::channel
