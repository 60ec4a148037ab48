// Datagrams, the package stream's SessionData and the TCP stream handshake.
#include <fmt/core.h>

#include "protocol/field_codec.h"

namespace tolm_yro::protocol {

namespace raw = tolm_base::codec::raw;

// The type has no state to write, so the output is the constant byte kData.
HalvoResult<MutBytes> DatagramType::raw_encode(MutBytes buf, Purpose) const {
  if (buf.empty()) return raw::not_enough_buffer("u8");
  buf[0] = kData;
  return buf.subspan(1);
}

HalvoResult<Decoded<DatagramType>> DatagramType::raw_decode(ConstBytes buf) {
  if (buf.empty()) return raw::not_enough_buffer("u8");
  // A byte other than kData is an error rather than a value to pass on, which is why a default
  // object can stand for the decoded type.
  if (buf[0] != kData) return HalvoError(HalvoErrorCode::InvalidData, "unknown datagram-type");
  return Decoded<DatagramType>{DatagramType{}, buf.subspan(1)};
}

HalvoResult<MutBytes> StreamRanges::raw_encode(MutBytes buf, Purpose p) const {
  // The count travels in one byte, so kMaxRanges must not exceed 255; 256 ranges would otherwise
  // be written as a count of 0.
  if (ranges.size() > kMaxRanges) {
    return HalvoError(HalvoErrorCode::InvalidParam,
                      fmt::format("StreamRanges::raw_encode/count error: {} ranges, at most {}", ranges.size(),
                                  kMaxRanges));
  }
  HALVO_TRY(MutBytes rest, raw::encode(static_cast<uint8_t>(ranges.size()), buf, p));
  for (const auto& r : ranges) {
    HALVO_TRY(rest, raw::encode(r, rest, p));
  }
  return rest;
}

HalvoResult<Decoded<StreamRanges>> StreamRanges::raw_decode(ConstBytes buf) {
  HALVO_TRY(auto count, raw::decode<uint8_t>(buf));
  ConstBytes rest = count.second;
  StreamRanges out;
  // At most 255 by the count's width, so reserving it is bounded.
  out.ranges.reserve(std::min<size_t>(count.first, rest.size() / 12));
  // With a count of 200 and 24 bytes left, only min(200, 2) = 2 slots were reserved. The loop
  // fails when the bytes run out and the partial list is dropped; a count of 0 gives an empty
  // list.
  for (size_t i = 0; i < count.first; ++i) {
    HALVO_TRY(rest, raw::decode_into(out.ranges.emplace_back(), rest));
  }
  return Decoded<StreamRanges>{std::move(out), rest};
}

template <class Self, class Io>
HalvoResult<void> Datagram::fields(Self& p, Io& io) {
  // Nothing here is keyed or unflagged: the ports, inner_type and data are plain, with eight
  // optional fields between them. Each has its own bit, from 0x0001 to 0x0800, and the order of
  // the calls is the same for reading and writing.
  HALVO_CHECK(io.plain(p.to_vport, 0x0001, "Datagram.to_vport"));
  HALVO_CHECK(io.plain(p.from_vport, 0x0002, "Datagram.from_vport"));
  HALVO_CHECK(io.optional(p.dest_zone, 0x0004));
  HALVO_CHECK(io.optional(p.hop_limit, 0x0008));
  HALVO_CHECK(io.optional(p.sequence, 0x0010));
  HALVO_CHECK(io.optional(p.piece, 0x0020));
  HALVO_CHECK(io.optional(p.send_time, 0x0040));
  HALVO_CHECK(io.optional(p.create_time, 0x0080));
  HALVO_CHECK(io.optional(p.author_id, 0x0100));
  HALVO_CHECK(io.optional(p.author, 0x0200));
  HALVO_CHECK(io.plain(p.inner_type, 0x0400, "Datagram.inner_type"));
  HALVO_CHECK(io.plain(p.data, 0x0800, "Datagram.data"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(Datagram)

template <class Self, class Io>
HalvoResult<void> SessionData::fields(Self& p, Io& io) {
  if constexpr (Io::kWriting) {
    // The receiver knows the optional fields by the flags word alone, so a
    // package whose flags and fields disagree would be read as other data.
    const bool has_id_bits = (p.flags & (kPackageId | kAckPackageId)) != 0;
    // Runs before the first field is handled. Setting kSyn without syn_info fails, as does a
    // syn_info without kSyn, an id_part without either id bit, or a caller setting one of the
    // codec's presence bits.
    if ((p.flags & kPresenceBits) != 0 || ((p.flags & kSyn) != 0) != p.syn_info.has_value() ||
        has_id_bits != p.id_part.has_value()) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("SessionData::raw_encode/flags error: flags={:#06x} syn_info={} id_part={}",
                                    p.flags, p.syn_info.has_value(), p.id_part.has_value()));
    }
  }
  HALVO_CHECK(io.unflagged(p.stream_pos));
  HALVO_CHECK(io.unflagged(p.ack_stream_pos));
  HALVO_CHECK(io.optional(p.sack, kSackBit));
  HALVO_CHECK(io.unflagged(p.session_id));
  HALVO_CHECK(io.keyed(p.send_time, kSendTimeBit, kKeySendTime));
  // kSyn is both a flag the caller sets and the presence bit of syn_info; the check above makes
  // the two agree before writing.
  HALVO_CHECK(io.optional(p.syn_info, kSyn));
  HALVO_CHECK(io.optional(p.to_session_id, kToSessionIdBit));
  if constexpr (Io::kWriting) {
    // One id_part serves two flags. If both are set, kPackageId is chosen, and the reader tests it
    // first too, so both sides settle on the same bit. If neither is set, the check above has
    // ensured that id_part is empty.
    HALVO_CHECK(io.optional(p.id_part, (p.flags & kPackageId) != 0 ? kPackageId : kAckPackageId));
  } else {
    // p.flags is not filled until the end of the read, so the choice has to come from the received
    // word.
    HALVO_CHECK(io.optional(p.id_part, (io.flags() & kPackageId) != 0 ? kPackageId : kAckPackageId));
  }
  // payload has no bit of its own and comes last, so an optional field announced wrongly would
  // shift the point where it begins.
  HALVO_CHECK(io.unflagged(p.payload));
  if constexpr (Io::kWriting) {
    // Adds the caller's flags to the word after the fields have been handled, so flags that
    // announce no field reach the receiver too.
    io.or_flags(p.flags);
  } else {
    // The presence bits belong to the codec: kept in flags they would be
    // written back as presence on a re-encode (0x0040 with an equal
    // send_time would make the receiver read payload bytes as a time).
    p.flags = static_cast<uint16_t>(io.flags() & ~kPresenceBits);
  }
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SessionData)

SessionData SessionData::clone() const {
  // Copies member by member and leaves out payload alone among the fields the codec handles. A
  // member added to SessionData must be added here as well, or both clones will hold its default
  // value.
  SessionData c;
  c.stream_pos = stream_pos;
  c.ack_stream_pos = ack_stream_pos;
  c.sack = sack;
  c.session_id = session_id;
  c.send_time = send_time;
  c.syn_info = syn_info;
  c.to_session_id = to_session_id;
  c.id_part = id_part;
  c.flags = flags;
  return c;
}

SessionData SessionData::clone_with_payload() const {
  // Builds on clone(), so the list of other members is kept in one place.
  SessionData c = clone();
  c.payload = payload;
  return c;
}

template <class Self, class Io>
HalvoResult<void> TcpSynConnection::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.sequence, 0x0001, kKeySequence));
  HALVO_CHECK(io.plain(p.result, 0x0002, "TcpSynConnection.result"));
  HALVO_CHECK(io.plain(p.to_vport, 0x0004, "TcpSynConnection.to_vport"));
  HALVO_CHECK(io.plain(p.from_session_id, 0x0008, "TcpSynConnection.from_session_id"));
  HALVO_CHECK(io.keyed(p.to_device_id, 0x0010, kKeyToDeviceId));
  HALVO_CHECK(io.keyed(p.from_device_desc, 0x0020, kKeyDeviceDesc));
  // The only optional field of this package, so its absence is a normal state that callers must be
  // ready for.
  HALVO_CHECK(io.optional(p.reverse_endpoint, 0x0040));
  HALVO_CHECK(io.plain(p.payload, 0x0080, "TcpSynConnection.payload"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(TcpSynConnection)

template <class Self, class Io>
HalvoResult<void> TcpAckConnection::fields(Self& p, Io& io) {
  HALVO_CHECK(io.keyed(p.sequence, 0x0001, kKeySequence));
  HALVO_CHECK(io.plain(p.to_session_id, 0x0002, "TcpAckConnection.to_session_id"));
  // result has bit 0x0004 here but 0x0002 in the other two handshake packages, because
  // to_session_id comes before it. Do not share bit constants between them.
  HALVO_CHECK(io.plain(p.result, 0x0004, "TcpAckConnection.result"));
  HALVO_CHECK(io.keyed(p.to_device_desc, 0x0008, kKeyDeviceDesc));
  HALVO_CHECK(io.plain(p.payload, 0x0010, "TcpAckConnection.payload"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(TcpAckConnection)

template <class Self, class Io>
HalvoResult<void> TcpAckAckConnection::fields(Self& p, Io& io) {
  // The three handshake packages put sequence under the same key and bit, while SynProxy below
  // uses kKeySeq for its seq.
  HALVO_CHECK(io.keyed(p.sequence, 0x0001, kKeySequence));
  HALVO_CHECK(io.plain(p.result, 0x0002, "TcpAckAckConnection.result"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(TcpAckAckConnection)

// ---- proxy -------------------------------------------------------------------------------

template <class Self, class Io>
HalvoResult<void> SynProxy::fields(Self& p, Io& io) {
  HALVO_CHECK(io.unflagged(p.protocol_version));
  HALVO_CHECK(io.unflagged(p.stack_version));
  HALVO_CHECK(io.keyed(p.seq, 0x0001, kKeySeq));
  HALVO_CHECK(io.keyed(p.to_peer_id, 0x0002, kKeyToDeviceId));
  HALVO_CHECK(io.plain(p.to_peer_timestamp, 0x0004, "SynProxy.to_peer_timestamp"));
  HALVO_CHECK(io.keyed(p.from_peer_info, 0x0008, kKeyDeviceDesc));
  // mix_key is passed as a plain field, with no key.
  HALVO_CHECK(io.plain(p.mix_key, 0x0010, "SynProxy.mix_key"));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(SynProxy)

template <class Self, class Io>
HalvoResult<void> AckProxy::fields(Self& p, Io& io) {
  // seq and to_peer_id are plain here, although SynProxy passes members of the same names under
  // keys.
  HALVO_CHECK(io.plain(p.seq, 0x0001, "AckProxy.seq"));
  HALVO_CHECK(io.plain(p.to_peer_id, 0x0002, "AckProxy.to_peer_id"));
  // proxy_endpoint and err have separate bits, and nothing here requires exactly one of them, so a
  // reader has to handle both or neither being present.
  HALVO_CHECK(io.optional(p.proxy_endpoint, 0x0004));
  HALVO_CHECK(io.optional(p.err, 0x0008));
  return {};
}
TOLM_YRO_PACKAGE_CODEC(AckProxy)

}  // namespace tolm_yro::protocol
