/*
 * Converts the chain order data record to and from protobuf wire bytes. Decoding runs from
 * raw_decode to merge, where a MessageReader walks the input key by key, then to from_message,
 * which turns the root bytes into a fixed-size hash. Encoding goes the other way: to_message
 * builds the wire form, encoded_len measures it and encode_raw writes it. Measuring and writing
 * must follow the same presence rules, since encode_raw checks no bounds and relies on a buffer
 * sized beforehand.
 */
#include "zel_rivo_revev/zel/zel_contract_data.h"

#include <fmt/core.h>

#include "tolm_base/base/text_codec.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/debug_text.h"

namespace zel_rivo_revev::zel {
namespace {

using tolm_base::base::text::is_valid_utf8;

// Counts seven bits per byte, and one byte even for zero: 127 takes one, 128 two, 65536 three.
// Must agree with put_varint.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The low seven bits go first, and a set high bit says that more follow, so 65536 becomes 80 80
// 04. Returns the position after the last byte written.
uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// A reader of one message with the decode texts of this record.
class MessageReader {
 public:
  explicit MessageReader(raw::ConstBytes buf) : buf_(buf) {}
  bool done() const { return pos_ >= buf_.size(); }

  HalvoResult<uint64_t> varint(std::string_view where) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= buf_.size()) return fail(where, "unexpected EOF");
      uint8_t b = buf_[pos_++];
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (shift == 63 && b > 1) return fail(where, "invalid varint");
      // Widening to 64 bits before the shift keeps the high bits of the fifth and later bytes,
      // which a 32-bit shift would lose.
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return fail(where, "invalid varint");
  }

  HalvoResult<raw::ConstBytes> len_delimited(std::string_view where) {
    HALVO_TRY(uint64_t n, varint(where));
    // Comparing with what is left, rather than adding n to pos_, keeps a huge length from wrapping
    // around. The result is a view into the input, so it must not outlive that buffer.
    if (n > buf_.size() - pos_) return fail(where, "unexpected EOF");
    raw::ConstBytes out = buf_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  HalvoResult<void> skip(uint8_t wire_type, uint32_t number, unsigned depth) {
    switch (wire_type) {
      case 0: {
        HALVO_TRY(uint64_t ignored, varint("unknown field"));
        (void)ignored;
        return {};
      }
      case 1: return take(8);
      case 5: return take(4);
      case 2: {
        HALVO_TRY(auto ignored, len_delimited("unknown field"));
        (void)ignored;
        return {};
      }
      case 3: {
        // Each nested group costs a recursive call, so the depth is bounded: 0 to 99 are accepted,
        // 100 is refused.
        if (depth >= 100) return fail("unknown field", "recursion limit exceeded");
        for (;;) {
          if (done()) return fail("unknown field", "unexpected EOF");
          HALVO_TRY(auto key, read_key());
          // An inner group consumes its own end key in the recursive call, so an end key seen here
          // has to close this group.
          if (key.second == 4) {
            if (key.first != number) return fail("unknown field", "unmatched end group");
            return {};
          }
          HALVO_CHECK(skip(key.second, key.first, depth + 1));
        }
      }
      default: return fail("unknown field", "unexpected end group");
    }
  }

  // (field number, wire type), with the key checks of the record.
  HalvoResult<std::pair<uint32_t, uint8_t>> read_key() {
    // The low three bits are the wire type and the rest is the field number: 0x12 is 18, giving
    // type 2 and field 2.
    HALVO_TRY(uint64_t key, varint("key"));
    if (key > 0xFFFFFFFFu) return error(fmt::format("invalid key value: {}", key));
    auto wire_type = static_cast<uint8_t>(key & 7);
    if (wire_type > 5) return error(fmt::format("invalid wire type value: {}", wire_type));
    auto number = static_cast<uint32_t>(key >> 3);
    if (number == 0) return error("invalid tag value: 0");
    return std::pair<uint32_t, uint8_t>(number, wire_type);
  }

  static HalvoError error(std::string text) { return HalvoError(HalvoErrorCode::InvalidFormat, std::move(text)); }
  static HalvoError fail(std::string_view where, std::string_view text) {
    return error(fmt::format("ZelContractData.{}: {}", where, text));
  }

 private:
  HalvoResult<void> take(size_t n) {
    if (n > buf_.size() - pos_) return fail("unknown field", "unexpected EOF");
    pos_ += n;
    return {};
  }
  raw::ConstBytes buf_;
  // Stays at or below buf_.size(), because each advance is checked first; the subtraction
  // buf_.size() - pos_ relies on that.
  size_t pos_ = 0;
};

HalvoResult<std::string> string_value(MessageReader& r, uint8_t wire_type, std::string_view field) {
  if (wire_type != 2) return MessageReader::fail(field, fmt::format("unexpected wire type {}", wire_type));
  HALVO_TRY(auto bytes, r.len_delimited(field));
  if (!is_valid_utf8(bytes)) return MessageReader::fail(field, "invalid string value: data is not UTF-8 encoded");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Starts from an empty record, so empty input succeeds with nothing set. A repeated field replaces
// the earlier value, and the first error abandons the whole record.
HalvoResult<ZelContractData> ZelContractData::merge(raw::ConstBytes buf) {
  ZelContractData m;
  MessageReader r(buf);
  while (!r.done()) {
    HALVO_TRY(auto key, r.read_key());
    auto [number, wire_type] = key;
    switch (number) {
      case 1: {
        HALVO_TRY(auto s, string_value(r, wire_type, "order_id"));
        m.order_id = std::move(s);
        break;
      }
      case 2: {
        HALVO_TRY(auto s, string_value(r, wire_type, "revev_zel_account"));
        m.revev_zel_account = std::move(s);
        break;
      }
      case 3: {
        if (wire_type != 2) return MessageReader::fail("merkle_root", fmt::format("unexpected wire type {}", wire_type));
        HALVO_TRY(auto bytes, r.len_delimited("merkle_root"));
        // The length is not checked here: even a zero-length field makes the root present, and
        // from_message then refuses it.
        m.merkle_root = std::vector<uint8_t>(bytes.begin(), bytes.end());
        break;
      }
      case 4: {
        if (wire_type != 0) return MessageReader::fail("chunk_size", fmt::format("unexpected wire type {}", wire_type));
        HALVO_TRY(uint64_t v, r.varint("chunk_size"));
        // A uint32 field keeps the low 32 bits of a longer varint.
        m.chunk_size = static_cast<uint32_t>(v);
        break;
      }
      default: HALVO_CHECK(r.skip(wire_type, number, 0));
    }
  }
  return m;
}

// A key costs one byte because the field numbers are below 16. Empty strings are left out, but an
// optional field counts whenever it is set, even a zero chunk_size. Order "7", account "m", a
// 32-byte root and 65536 give 3 + 3 + 34 + 4 = 44.
size_t ZelContractData::encoded_len() const {
  size_t n = 0;
  if (!order_id.empty()) n += 1 + varint_len(order_id.size()) + order_id.size();
  if (!revev_zel_account.empty()) n += 1 + varint_len(revev_zel_account.size()) + revev_zel_account.size();
  if (merkle_root) n += 1 + varint_len(merkle_root->size()) + merkle_root->size();
  if (chunk_size) n += 1 + varint_len(*chunk_size);
  return n;
}

void ZelContractData::encode_raw(raw::MutBytes buf) const {
  uint8_t* p = buf.data();
  // A key is the field number shifted left by three plus the wire type: 0x1A is field 3 with type
  // 2. Since p is captured by reference, each call continues where the last one stopped.
  auto bytes = [&p](uint8_t key, const uint8_t* data, size_t len) {
    *p++ = key;
    p = put_varint(p, len);
    std::copy(data, data + len, p);
    p += len;
  };
  if (!order_id.empty()) bytes(0x0A, reinterpret_cast<const uint8_t*>(order_id.data()), order_id.size());
  if (!revev_zel_account.empty()) {
    bytes(0x12, reinterpret_cast<const uint8_t*>(revev_zel_account.data()), revev_zel_account.size());
  }
  if (merkle_root) bytes(0x1A, merkle_root->data(), merkle_root->size());
  if (chunk_size) {
    *p++ = 0x20;
    p = put_varint(p, *chunk_size);
  }
}

ZelContractData ZELContractData::to_message() const {
  ZelContractData m;
  m.order_id = order_id;
  m.revev_zel_account = revev_zel_account;
  if (merkle_root) m.merkle_root = std::vector<uint8_t>(merkle_root->as_slice().begin(), merkle_root->as_slice().end());
  m.chunk_size = chunk_size;
  return m;
}

HalvoResult<ZELContractData> ZELContractData::from_message(ZelContractData m) {
  ZELContractData d;
  d.order_id = std::move(m.order_id);
  d.revev_zel_account = std::move(m.revev_zel_account);
  if (m.merkle_root) {
    // This has to come before the copy: b has a fixed size, so a longer root would be written past
    // its end.
    if (m.merkle_root->size() != HashValue::kLen) {
      return HalvoError(HalvoErrorCode::InvalidParam,
                        fmt::format("try convert from vec<u8> to named object id failed, invalid len {}",
                                    m.merkle_root->size()));
    }
    HashValue::Bytes b;
    std::copy(m.merkle_root->begin(), m.merkle_root->end(), b.begin());
    d.merkle_root = HashValue(b);
  }
  d.chunk_size = m.chunk_size;
  return d;
}

HalvoResult<size_t> ZELContractData::raw_measure(raw::Purpose) const { return to_message().encoded_len(); }

HalvoResult<raw::MutBytes> ZELContractData::raw_encode(raw::MutBytes buf, raw::Purpose) const {
  ZelContractData m = to_message();
  size_t n = m.encoded_len();
  if (buf.size() < n) {
    std::string msg = fmt::format("raw_encode failed.err {} except {}", buf.size(), n);
    TOLM_ERROR(kZelTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::OutOfLimit, std::move(msg));
  }
  m.encode_raw(buf.first(n));
  return buf.subspan(n);
}

// A failure in merge comes back as Failed whatever its own code was, while a wrong root length
// keeps the InvalidParam of from_message.
HalvoResult<raw::Decoded<ZELContractData>> ZELContractData::raw_decode(raw::ConstBytes buf) {
  auto m = ZelContractData::merge(buf);
  if (!m.ok()) {
    std::string msg = "raw_encode failed.err " + m.error().msg();
    TOLM_ERROR(kZelTarget, "{}", msg);
    return HalvoError(HalvoErrorCode::Failed, std::move(msg));
  }
  HALVO_TRY(auto d, from_message(std::move(*m)));
  // Repeated fields, unknown fields and long varints make this shorter than the input: 20 81 80 80
  // 80 10 decodes to chunk_size 1, which measures 2, so the last 4 bytes are handed back.
  HALVO_TRY(size_t n, d.raw_measure());
  // The whole input is one message; what remains behind its re-measured
  // length is handed back, as for every raw decoder.
  if (n > buf.size()) n = buf.size();
  return raw::Decoded<ZELContractData>{std::move(d), buf.subspan(n)};
}

HalvoResult<std::vector<uint8_t>> ZELContractData::to_vec() const {
  HALVO_TRY(size_t n, raw_measure());
  std::vector<uint8_t> out(n);
  HALVO_TRY(auto rest, raw_encode(out));
  // Both calls take their length from encoded_len, so a remainder would mean that measuring and
  // writing had drifted apart.
  if (!rest.empty()) {
    return HalvoError(HalvoErrorCode::InternalError, "ZELContractData::to_vec/len error: encode left bytes unfilled");
  }
  return out;
}

std::string ZELContractData::debug_string() const {
  return tolm_rivo_client::debug::StructText("ZELContractData")
      .field("order_id", order_id)
      .field("revev_zel_account", revev_zel_account)
      .field("merkle_root", merkle_root)
      .field("chunk_size", chunk_size)
      .done();
}

}  // namespace zel_rivo_revev::zel
