// The package stream's send side on hostile acknowledgements: any ack
// position, any flags, estimate answers with made-up or real ids, mixed
// with writes, closes and ticks. The queue never confirms more than it
// sent, never holds more than its buffer, keeps its estimate list bounded,
// and sends only segments of its own bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_quiet_log.h"
#include "tolm_yro/stream/package/write_queue.h"

using namespace tolm_yro::stream::package;
using tolm_yro::protocol::SessionData;

namespace {
uint8_t model_at(uint64_t pos) { return static_cast<uint8_t>(pos * 29 + (pos >> 11) + 1); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 2) return 0;
  tolm_yro::stack::StreamConfig config;
  config.send_buffer = 2048u << (data[0] % 6);
  if (data[0] & 0x80) config.cc.algorithm = tolm_yro::stack::LedbatConfig{};
  uint64_t now = 13'000'000'000'000'000;
  WriteQueue q("fuzz", config, now, tolm_yro::types::IncreaseIdGenerator::starting_at_for_test(1000));
  uint64_t written = 0;
  for (size_t i = 1; i + 5 < size; i += 6) {
    const uint8_t op = data[i];
    const uint16_t a = static_cast<uint16_t>(data[i + 1] << 8 | data[i + 2]);
    const uint16_t b = static_cast<uint16_t>(data[i + 3] << 8 | data[i + 4]);
    const uint8_t c = data[i + 5];
    PackageList list;
    Wakers wake;
    switch (op % 4) {
      case 0: {  // a write
        std::vector<uint8_t> bytes(a % 5000);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = model_at(written + k);
        auto r = q.poll_write([] {}, bytes, now, list);
        if (r.is_ready()) written += r.value;
        break;
      }
      case 1: {  // an ack, hostile or not
        SessionData p;
        uint64_t start = q.closed() ? 0 : q.send_queue().start();
        p.ack_stream_pos = op & 0x80 ? UINT64_MAX - a : start + a;
        p.flags = static_cast<uint16_t>(b);
        if (c & 1) {
          uint32_t id = c & 2 && !q.closed() && !q.estimates().empty() ? q.estimates()[b % q.estimates().size()].package_id
                                                                       : static_cast<uint32_t>(a) << 8 | c;
          p.id_part = tolm_yro::protocol::SessionDataPackageIdPart{tolm_yro::types::IncreaseId(id), b};
        }
        (void)q.on_ack(p, now, list, wake);
        break;
      }
      case 2:  // a close, with or without waiting
        (void)q.close_write(op & 0x10 ? std::optional<Waker>([] {}) : std::nullopt, now, list, wake);
        break;
      case 3:  // time passes
        now += static_cast<uint64_t>(a) * (c % 4 == 0 ? 100000 : 10);
        (void)q.on_time_escape(now, list, wake);
        break;
    }
    wake_all(wake);
    for (const auto& p : list) {
      if (!p.is_flags_contain(kDataFlag)) continue;
      if (p.payload.data.size() > kSegment || p.stream_pos + p.payload.data.size() > written) std::abort();
      for (size_t k = 0; k < p.payload.data.size(); ++k) {
        if (p.payload.data[k] != model_at(p.stream_pos + k)) std::abort();
      }
    }
    if (q.closed()) continue;
    const auto& s = q.send_queue();
    if (s.end() > written || s.start() > s.end() || s.queued() > config.send_buffer) std::abort();
    if (q.estimates().size() > WriteQueue::kMaxEstimates) std::abort();
  }
  return 0;
}
