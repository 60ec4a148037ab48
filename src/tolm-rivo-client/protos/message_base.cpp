/*
 * Stores the fields a message does not define and writes them back grouped by number, then by wire
 * type. add sorts each value into its group, and size must count exactly the bytes write produces,
 * so a change to one needs the same change in the other.
 */
#include "tolm_rivo_client/protos/message_base.h"

#include "protos/read_util.h"

namespace tolm_rivo_client::protos {

// Seven bits fit in each byte, so 127 takes one and 300 takes two; zero still takes one.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void UnknownFields::add(const Field& f) {
  Values& v = by_number_[f.number];
  switch (f.type) {
    case WireType::Fixed32:
      v.fixed32.push_back(static_cast<uint32_t>(f.value));
      break;
    case WireType::Fixed64:
      v.fixed64.push_back(f.value);
      break;
    case WireType::Varint:
      v.varint.push_back(f.value);
      break;
    case WireType::Len:
      v.len.emplace_back(f.bytes.begin(), f.bytes.end());
      break;
    // Group markers store no value, so size and write pass over them.
    case WireType::StartGroup:
    case WireType::EndGroup:
      break;
  }
}

size_t UnknownFields::size() const {
  size_t n = 0;
  for (const auto& [number, v] : by_number_) {
    const size_t tag = tag_size(number);
    n += v.fixed32.size() * (tag + 4) + v.fixed64.size() * (tag + 8);
    for (uint64_t x : v.varint) n += tag + varint_size(x);
    for (const auto& b : v.len) n += tag + varint_size(b.size()) + b.size();
  }
  return n;
}

namespace {
template <size_t N>
void write_fixed(Writer& w, uint32_t number, WireType type, uint64_t value) {
  w.tag(number, type);
  uint8_t le[N];
  // Shifting gives little-endian bytes on any host.
  for (size_t i = 0; i < N; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
  w.raw(ConstBytes(le, N));
}
}  // namespace

void UnknownFields::write(Writer& w) const {
  for (const auto& [number, v] : by_number_) {
    for (uint32_t x : v.fixed32) write_fixed<4>(w, number, WireType::Fixed32, x);
    for (uint64_t x : v.fixed64) write_fixed<8>(w, number, WireType::Fixed64, x);
    for (uint64_t x : v.varint) w.varint_field(number, x);
    for (const auto& b : v.len) w.bytes_field(number, b);
  }
}

}  // namespace tolm_rivo_client::protos
