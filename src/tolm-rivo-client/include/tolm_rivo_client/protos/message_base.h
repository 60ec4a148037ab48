#pragma once
// What every storage-guarantee message shares: the fields it did not know
// when it was read (kept so that a re-encoding writes them again), its cached
// encoded size, and the two passes of its encoder.
//
// A message lists its fields once, in emission order, in a template
// `emit(Out&)`; the size pass (Sizer) and the writing pass (Emitter) both run
// it. The size pass stores every nested message's size in that message, so
// the writing pass takes nested lengths from there and never sizes twice.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/codec/protobuf/wire.h"

namespace tolm_rivo_client::protos {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::codec::protobuf::ConstBytes;
using tolm_base::codec::protobuf::Field;
using tolm_base::codec::protobuf::MutBytes;
using tolm_base::codec::protobuf::WireType;
using tolm_base::codec::protobuf::Writer;

using Bytes = std::vector<uint8_t>;
using ByteList = std::vector<Bytes>;

// Unknown field numbers with their values, by wire type. Re-encoding writes
// them after every known field: numbers in ascending order, and within a
// number the fixed 32-bit values, the fixed 64-bit values, the varints and
// the length-delimited values, each group in the order it was read. Peers
// write them in that order, and ids hash these bytes.
class UnknownFields {
 public:
  // A varint, fixed or length-delimited field; groups are never kept.
  void add(const Field& f);
  void add_varint(uint32_t number, uint64_t value) { by_number_[number].varint.push_back(value); }
  bool empty() const { return by_number_.empty(); }
  void clear() { by_number_.clear(); }

  size_t size() const;
  void write(Writer& w) const;

  friend bool operator==(const UnknownFields&, const UnknownFields&) = default;

 private:
  struct Values {
    std::vector<uint32_t> fixed32;
    std::vector<uint64_t> fixed64;
    std::vector<uint64_t> varint;
    ByteList len;
    friend bool operator==(const Values&, const Values&) = default;
  };
  std::map<uint32_t, Values> by_number_;
};

// The size of a message as its last size pass found it. It is a cache, not
// part of the value: two messages compare equal whatever it holds.
struct CachedSize {
  mutable uint32_t value = 0;
  friend bool operator==(const CachedSize&, const CachedSize&) { return true; }
};

size_t varint_size(uint64_t v);
inline size_t tag_size(uint32_t field) { return varint_size(uint64_t{field} << 3); }

// The size pass.
struct Sizer {
  size_t size = 0;
  void varint_field(uint32_t field, uint64_t v) { size += tag_size(field) + varint_size(v); }
  void bytes_field(uint32_t field, ConstBytes b) { size += tag_size(field) + varint_size(b.size()) + b.size(); }
  void string_field(uint32_t field, const std::string& s) {
    size += tag_size(field) + varint_size(s.size()) + s.size();
  }
  template <class M>
  void message_field(uint32_t field, const M& m) {
    const size_t n = m.compute_size();
    size += tag_size(field) + varint_size(n) + n;
  }
  void unknown(const UnknownFields& u) { size += u.size(); }
};

// The writing pass; nested lengths come from the size pass.
struct Emitter {
  Writer& w;
  void varint_field(uint32_t field, uint64_t v) { w.varint_field(field, v); }
  void bytes_field(uint32_t field, ConstBytes b) { w.bytes_field(field, b); }
  void string_field(uint32_t field, const std::string& s) { w.string_field(field, s); }
  template <class M>
  void message_field(uint32_t field, const M& m) {
    w.tag(field, WireType::Len);
    w.varint(m.cached_size());
    m.write_to_with_cached_sizes(w);
  }
  void unknown(const UnknownFields& u) { u.write(w); }
};

// The encoder and decoder members every message has. The message defines
// `template <class Out> void emit(Out&) const` and
// `HalvoResult<void> merge_from(ConstBytes)` in its .cpp.
#define TOLM_RIVO_MESSAGE_OPS(M)                                                            \
  ::tolm_rivo_client::protos::UnknownFields unknown_fields;                                 \
  ::tolm_rivo_client::protos::CachedSize cached_size_;                                      \
  template <class Out>                                                                      \
  void emit(Out& out) const;                                                                \
  /* Reads fields until the input ends and applies them to this value. */                   \
  [[nodiscard]] ::tolm_base::HalvoResult<void> merge_from(::tolm_rivo_client::protos::ConstBytes buf); \
  void clear() { *this = M{}; }                                                             \
  size_t compute_size() const {                                                             \
    ::tolm_rivo_client::protos::Sizer s;                                                    \
    emit(s);                                                                                \
    cached_size_.value = static_cast<uint32_t>(s.size);                                     \
    return s.size;                                                                          \
  }                                                                                         \
  uint32_t cached_size() const { return cached_size_.value; }                               \
  /* Valid only right after compute_size() on the unchanged value. */                       \
  void write_to_with_cached_sizes(::tolm_base::codec::protobuf::Writer& w) const {          \
    ::tolm_rivo_client::protos::Emitter e{w};                                               \
    emit(e);                                                                                \
  }                                                                                         \
  void write(::tolm_base::codec::protobuf::Writer& w) const {                               \
    compute_size();                                                                         \
    write_to_with_cached_sizes(w);                                                          \
  }                                                                                         \
  ::tolm_rivo_client::protos::Bytes write_to_bytes() const {                                \
    ::tolm_rivo_client::protos::Bytes out(compute_size());                                  \
    ::tolm_base::codec::protobuf::Writer w(out);                                            \
    write_to_with_cached_sizes(w);                                                          \
    return out;                                                                             \
  }                                                                                         \
  [[nodiscard]] static ::tolm_base::HalvoResult<M> parse(::tolm_rivo_client::protos::ConstBytes buf) { \
    M m;                                                                                    \
    auto r = m.merge_from(buf);                                                             \
    if (!r.ok()) return std::move(r).error();                                               \
    return m;                                                                               \
  }                                                                                         \
  friend bool operator==(const M&, const M&) = default

}  // namespace tolm_rivo_client::protos
