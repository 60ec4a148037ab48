// The package stream's receive side on hostile SessionData: segments at any
// position (below, inside, beyond the window, wrapping), of any length, with
// any flags, mixed with reads, ticks and acknowledgements. Payloads are cut
// from one model stream, so whatever is read must be a prefix of it; held
// blocks stay within the window and their count limit, and the window within
// two receive buffers of the read point.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/stream/package/read_queue.h"

using namespace tolm_yro::stream::package;
using tolm_yro::protocol::SessionData;

namespace {
uint8_t model_at(uint64_t pos) { return static_cast<uint8_t>(pos * 131 + (pos >> 9) + 7); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  tolm_yro::stack::StreamConfig config;
  config.recv_buffer = 4096u << (data[0] % 6);  // 4 KiB .. 128 KiB
  ReadQueue q("fuzz", config);
  uint64_t now = 13'000'000'000'000'000;
  uint64_t read_pos = 0;
  std::vector<uint8_t> buf;
  for (size_t i = 1; i + 5 < size; i += 6) {
    const uint8_t op = data[i];
    const uint16_t a = static_cast<uint16_t>(data[i + 1] << 8 | data[i + 2]);
    const uint16_t b = static_cast<uint16_t>(data[i + 3] << 8 | data[i + 4]);
    const uint8_t c = data[i + 5];
    const auto& recv = q.recv_queue();
    PackageList list;
    Wakers wake;
    switch (op % 4) {
      case 0:
      case 1: {  // a segment near the received end
        SessionData p;
        uint64_t base = recv.received_end();
        p.stream_pos = op & 0x80 ? UINT64_MAX - a : (base + a >= 2048 ? base + a - 2048 : 0);
        size_t len = b % 1400;
        if (op & 0x40) len = 0;
        std::vector<uint8_t> payload(len);
        for (size_t k = 0; k < len; ++k) payload[k] = model_at(p.stream_pos + k);
        p.payload = tolm_yro::protocol::TailedOwnedData(std::move(payload));
        p.flags = static_cast<uint16_t>(c << 4 | (op >> 4 & 0x0f)) | (op & 0x20 ? SessionData::kFin : 0);
        q.on_session_data(p, now, list, wake);
        break;
      }
      case 2: {  // a read
        buf.assign(a % 20000, 0);
        std::optional<uint64_t> since;
        auto r = q.poll_read([] {}, buf, now, since, wake);
        if (r.is_ready()) {
          for (uint64_t k = 0; k < r.value; ++k) {
            if (buf[k] != model_at(read_pos + k)) std::abort();
          }
          read_pos += r.value;
        }
        if (since) {
          auto w = q.on_read_timeout(*since);
          (void)w;
        }
        break;
      }
      case 3: {  // time passes; an ack goes out
        now += static_cast<uint64_t>(a) * (c % 4 == 0 ? 1000000 : 10);
        (void)q.on_time_escape(now, list, wake);
        auto [ack, fin] = q.touch_ack();
        (void)fin;
        if (ack < read_pos || ack > read_pos + recv.capacity()) std::abort();
        break;
      }
    }
    wake_all(wake);
    if (q.closed()) continue;
    if (recv.base() != read_pos) std::abort();
    if (recv.blocks().size() > RecvQueue::kMaxBlocks) std::abort();
    if (recv.window_end() > recv.base() + 2 * recv.capacity()) std::abort();
    if (recv.received_end() > recv.window_end() || recv.held_bytes() > recv.capacity()) std::abort();
    uint64_t prev_end = recv.received_end();
    for (const auto& blk : recv.blocks()) {
      if (blk.pos < prev_end || blk.end() > recv.window_end()) std::abort();
      for (size_t k = 0; k < blk.data.size(); ++k) {
        if (blk.data[k] != model_at(blk.pos + k)) std::abort();
      }
      prev_end = blk.end();
    }
  }
  return 0;
}
