#pragma once
// A small protobuf binary wire reader and writer. Object bodies are hashed
// into ids, so their bytes must follow our field order and presence rules
// exactly; each message codec is written by hand on top of these two classes.
// The reader checks every length against the end of the enclosing buffer and
// never recurses on input: nested messages are parsed by their own codecs,
// and groups in unknown fields are skipped with a bounded depth count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"

namespace tolm_base::codec::protobuf {

using raw::ConstBytes;
using raw::MutBytes;

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Nesting of groups skipped inside unknown fields.
inline constexpr size_t kMaxGroupDepth = 100;

// Writes into a caller's buffer, or only counts when made without one. A
// write past the end of the buffer is dropped and sets overflowed(); callers
// size the buffer first, so that is a guard, not a path.
class Writer {
 public:
  Writer() = default;
  explicit Writer(MutBytes buf) : buf_(buf), writing_(true) {}

  void varint(uint64_t v);
  void tag(uint32_t field, WireType type) { varint((uint64_t{field} << 3) | static_cast<uint8_t>(type)); }
  void raw(ConstBytes bytes);

  void varint_field(uint32_t field, uint64_t v) {
    tag(field, WireType::Varint);
    varint(v);
  }
  void bytes_field(uint32_t field, ConstBytes bytes) {
    tag(field, WireType::Len);
    varint(bytes.size());
    raw(bytes);
  }
  void string_field(uint32_t field, const std::string& s) {
    bytes_field(field, ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // A nested message given as a function writing its fields into a Writer.
  template <class WriteBody>
  void message_field(uint32_t field, const WriteBody& body) {
    Writer counter;
    body(counter);
    tag(field, WireType::Len);
    varint(counter.size());
    body(*this);
  }

  size_t size() const { return size_; }
  bool overflowed() const { return overflowed_; }

 private:
  MutBytes buf_;
  bool writing_ = false;
  bool overflowed_ = false;
  size_t size_ = 0;
};

// One field as read from the wire. For Len fields `bytes` views the payload;
// for the fixed and varint types `value` holds the number.
struct Field {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t value = 0;
  ConstBytes bytes;
};

class Reader {
 public:
  explicit Reader(ConstBytes buf) : buf_(buf) {}

  // The next field that is not a group; false at the clean end of the buffer.
  // Malformed input fails with InvalidFormat naming the fault and its offset.
  [[nodiscard]] HalvoResult<bool> next(Field& out);
  // As next(), but a group is handed out too once it has been skipped: its
  // type is StartGroup and nothing of its contents is kept. Messages that
  // refuse a group under one of their own field numbers read with this.
  [[nodiscard]] HalvoResult<bool> next_with_groups(Field& out);

 private:
  [[nodiscard]] HalvoResult<uint64_t> read_varint(std::string_view what);
  [[nodiscard]] HalvoResult<void> read_field_body(Field& out);
  [[nodiscard]] HalvoResult<void> skip_group(uint32_t number);

  ConstBytes buf_;
  size_t pos_ = 0;
};

// Walks the fields of one message, handing each to `on_field`, which returns
// HalvoResult<void>; fields it does not take are skipped.
template <class OnField>
HalvoResult<void> for_each_field(ConstBytes buf, const OnField& on_field) {
  Reader r(buf);
  Field f;
  for (;;) {
    HALVO_TRY(bool more, r.next(f));
    if (!more) return {};
    HALVO_CHECK(on_field(f));
  }
}

// As for_each_field, but a group is handed on too, as a StartGroup field
// whose contents were skipped, so a message can refuse one under its own
// field numbers.
template <class OnField>
HalvoResult<void> for_each_field_with_groups(ConstBytes buf, const OnField& on_field) {
  Reader r(buf);
  Field f;
  for (;;) {
    HALVO_TRY(bool more, r.next_with_groups(f));
    if (!more) return {};
    HALVO_CHECK(on_field(f));
  }
}

// A message's own field must come with the wire type of its schema: the same
// number under another type does not parse (InvalidFormat, naming message,
// field and both types). Signed and hashed bytes then have one reading.
[[nodiscard]] HalvoResult<void> expect_type(const Field& f, WireType type, std::string_view message,
                                            std::string_view field);

// Field helpers for message codecs.
inline bool is_len(const Field& f) { return f.type == WireType::Len; }
inline bool is_varint(const Field& f) { return f.type == WireType::Varint; }
std::vector<uint8_t> to_vec(ConstBytes b);
// A string field's text, or InvalidFormat naming the message and field when it
// is not UTF-8.
[[nodiscard]] HalvoResult<std::string> utf8_field(const Field& f, std::string_view message, std::string_view field);

}  // namespace tolm_base::codec::protobuf
