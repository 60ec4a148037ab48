// The chunk channel's decoders by their first-byte dispatch. Byte 0 picks
// the carrier: even a datagram of vport 1 (bit 1: the datagram has a
// sequence), odd a tunnel's raw data; byte 1 on is the message. Whatever
// decodes must encode again, and that encoding decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/datagram/datagram.h"
#include "tolm_yro/ndn/channel/packages.h"

using namespace tolm_yro::ndn::channel;

namespace {

template <class T>
std::vector<uint8_t> encode_datagram(const T& v) {
  std::vector<uint8_t> buf(kPackageBufferLen * 64);
  tolm_yro::datagram::DatagramOptions options;
  auto rest = v.raw_encode(buf, options);
  if (!rest.ok() || options.sequence != v.session_id) std::abort();
  buf.resize(buf.size() - rest->size());
  return buf;
}

template <class T>
std::vector<uint8_t> encode_raw(const T& v) {
  std::vector<uint8_t> buf(kPackageBufferLen * 64);
  auto rest = v.raw_encode(buf);
  if (!rest.ok()) std::abort();
  buf.resize(buf.size() - rest->size());
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const ConstBytes message(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const std::optional<TempSeq> sequence =
        (data[0] & 2) ? std::optional<TempSeq>(TempSeq(uint32_t{data[0]} << 8 | 1)) : std::nullopt;
    auto d = decode_channel_datagram(message, sequence);
    if (!d.ok()) return 0;
    if (!sequence) std::abort();
    auto again = std::visit([](const auto& v) { return encode_datagram(v); }, *d);
    auto back = decode_channel_datagram(again, sequence);
    if (!back.ok() || *back != *d) std::abort();
    std::visit([](const auto& v) { (void)v.to_string(); }, *d);
    return 0;
  }
  auto p = decode_channel_package(message);
  if (!p.ok()) return 0;
  auto again = std::visit([](const auto& v) { return encode_raw(v); }, *p);
  auto back = decode_channel_package(again);
  if (!back.ok() || *back != *p) std::abort();
  if (auto* control = std::get_if<PieceControl>(&*p)) {
    (void)control->to_string();
    // The split send carries every range once, in order, in packages that fit.
    LostIndex seen;
    auto r = control->split_send(8, [&](std::span<uint8_t> b) -> tolm_base::HalvoResult<size_t> {
      if (b.size() > kPackageBufferLen) std::abort();
      auto part = PieceControl::raw_decode(ConstBytes(b).subspan(9));
      if (!part.ok() || part->first.max_index != control->max_index) std::abort();
      if (part->first.lost_index) seen.insert(seen.end(), part->first.lost_index->begin(), part->first.lost_index->end());
      return b.size();
    });
    if (control->command == PieceControlCommand::Continue && control->lost_index) {
      // A list longer than one package fits only when cut.
      if (!r.ok()) std::abort();
      if (seen != *control->lost_index) std::abort();
    }
  }
  return 0;
}
