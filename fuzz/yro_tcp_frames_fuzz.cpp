// The byte stream of an accepted TCP connection. The first byte picks the
// size of each read (its low 7 bits) and, with its top bit, whether the rest
// is the body of a first box under the preloaded key (its hash and the
// frame header put in front) or a raw stream. The stream is cut into frames;
// the first goes through the listener's first-box checks, later box frames
// through the stream-form decoder. Nothing may read past a frame or hand
// out a frame longer than the read buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/interface/box_frames.h"
#include "tolm_yro/interface/tcp_frame.h"
#include "yro_fuzz_util.h"

using namespace yro_fuzz;
using tolm_yro::interface::TcpFrameSplitter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  const size_t step = (data[0] & 0x7F) + 1u;
  std::vector<uint8_t> stream;
  if ((data[0] & 0x80) != 0) {
    const auto h = fixed_pair().base_hash();
    const size_t body = std::min<size_t>(h.bytes.size() + size - 1, 0xFFFF);
    stream.push_back(static_cast<uint8_t>(body >> 8));
    stream.push_back(static_cast<uint8_t>(body));
    stream.insert(stream.end(), h.bytes.begin(), h.bytes.end());
  }
  stream.insert(stream.end(), data + 1, data + size);

  OneKeyStore ks(secp_key());
  const auto local = *tolm_base::device_id(secp_device().desc);
  TcpFrameSplitter splitter;
  size_t fed = 0;
  size_t taken = 0;
  bool first = true;
  for (;;) {
    auto f = splitter.next();
    if (!f) break;  // a header announcing too much ends the connection
    if (!f->has_value()) {
      if (fed == stream.size()) break;
      auto room = splitter.writable();
      if (room.empty()) std::abort();
      const size_t n = std::min({step, room.size(), stream.size() - fed});
      std::memcpy(room.data(), stream.data() + fed, n);
      splitter.commit(n);
      fed += n;
      continue;
    }
    const auto& frame = **f;
    if (frame.body.size() + 2 > TcpFrameSplitter::kMaxFrame) std::abort();
    taken += frame.body.size() + 2;
    if (first) {
      first = false;
      auto box = tolm_yro::interface::accept_first_frame(frame, ks, local, tolm_base::Endpoint());
      if (box && box->packages.empty()) std::abort();
      if (!box) break;
    } else if (!frame.raw_data) {
      auto box = tolm_yro::interface::tcp::decode_box(frame.body, local, fixed_pair());
      if (box && box->packages.empty()) std::abort();
    }
  }
  if (taken + splitter.buffered() != fed) std::abort();
  return 0;
}
