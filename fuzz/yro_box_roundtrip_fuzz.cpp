// Random boxes of the packages a tunnel exchanges most, built from the
// input's bytes: encoded in the datagram and stream forms, then decoded,
// they must give the same packages back (compared by their encodings).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/box_frames.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;

namespace {

// Input that runs out is no error here: take() copies the bytes left and leaves the rest of the
// value zero, so any input, even an empty one, describes a whole box.
struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    const size_t k = std::min(sizeof(T), n);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

// Gives the box as one byte string without encryption, which lets two boxes be compared by value.
// One MergeContext serves all packages in order, the first encoded as First and the later ones
// against what it left there.
std::vector<uint8_t> plain_of(const PackageBox& box) {
  std::vector<uint8_t> out;
  MergeContext mc;
  for (size_t i = 0; i < box.packages.size(); ++i) {
    std::vector<uint8_t> buf(kMaxBoxLen);
    auto r = box.packages[i].raw_encode_with_context(buf, mc, i == 0 ? Role::First : Role::Merged);
    if (!r) std::abort();
    // The encoder returns the unused end of the buffer, so what was written is the part before it:
    // with 100 bytes and 70 returned, the first 30 are kept.
    out.insert(out.end(), buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(r->size()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  Reader r{data, size};
  const DeviceId remote = *tolm_base::device_id(secp_device().desc);
  PackageBox box(remote, fixed_pair());
  // One to six packages: a byte of 7 gives 1 + 7 % 6 = 2.
  const int count = 1 + r.take<uint8_t>() % 6;
  for (int i = 0; i < count; ++i) {
    switch (r.take<uint8_t>() % 5) {
      // Braces evaluate their arguments left to right, so the same input always fills the same
      // fields.
      case 0: box.push(PingTunnel{r.take<uint32_t>(), r.take<uint64_t>(), r.take<uint64_t>()}); break;
      case 1: box.push(AckAckTunnel{TempSeq(r.take<uint32_t>() % 4)}); break;
      case 2: box.push(TcpAckAckConnection{TempSeq(r.take<uint32_t>() % 4), r.take<uint8_t>()}); break;
      case 3: {
        SynTunnel s;
        s.protocol_version = 0;
        s.sequence = TempSeq(r.take<uint32_t>() % 4);
        s.to_device_id = remote;
        s.from_device_desc = secp_device();
        s.send_time = r.take<uint8_t>() % 3;
        box.push(std::move(s));
        break;
      }
      default: {
        // A tail package ends the box.
        SessionData sd;
        sd.stream_pos = r.take<uint64_t>();
        sd.send_time = r.take<uint8_t>() % 3;
        sd.flags = static_cast<uint16_t>(r.take<uint16_t>() & (SessionData::kAck | SessionData::kFin | 0x0080));
        // These bytes are not taken from the reader; nothing reads it after this package.
        const size_t len = std::min<size_t>(r.n, 64);
        sd.payload = TailedOwnedData(std::vector<uint8_t>(r.p, r.p + len));
        box.push(std::move(sd));
        // The break below leaves only the switch; this ends the loop.
        i = count;
        break;
      }
    }
  }
  const auto want = plain_of(box);

  std::vector<uint8_t> buf(kMaxBoxLen);
  auto rest = raw_encode_with_context(box, buf, PackageBoxEncodeContext{});
  if (!rest) std::abort();
  buf.resize(buf.size() - rest->size());
  // The receiver knows the key under its current-minute hash.
  struct Store final : BoxKeyLookup {
    std::optional<Found> find_by_mix_hash(const KeyMixHash& h) override {
      const uint64_t m = current_unix_minute();
      // The minute may turn between encoding and this lookup, so the neighbouring minutes are
      // tried too: a box hashed in minute 9 is still found in minute 10.
      for (uint64_t x = m - 1; x <= m + 1; ++x) {
        if (h == fixed_pair().salted_hash(x)) return Found{*tolm_base::device_id(secp_device().desc), fixed_pair()};
      }
      return std::nullopt;
    }
    void confirm_by_mix_hash(const KeyMixHash&, const Found&) override {}
    const PrivateKey& private_key() const override { return secp_key(); }
  } store;
  auto got = raw_decode_in_place(buf, PackageBoxDecodeContext{store, {}});
  if (!got || plain_of(*got) != want) std::abort();

  std::vector<uint8_t> frame(kMaxBoxLen);
  auto trest = tolm_yro::interface::tcp::encode_box(box, frame);
  if (!trest) std::abort();
  frame.resize(frame.size() - trest->size());
  // decode_box takes the frame's body, so the two bytes before it are skipped. Sender and key are
  // passed in, with no lookup by hash.
  auto tgot = tolm_yro::interface::tcp::decode_box(tolm_base::codec::raw::MutBytes(frame).subspan(2), remote,
                                                   fixed_pair());
  if (!tgot || plain_of(*tgot) != want) std::abort();
  return 0;
}
