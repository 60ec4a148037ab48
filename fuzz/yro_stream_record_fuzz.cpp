// The bytes a TCP stream's connection brings after its handshake, in pieces
// of the sizes the first byte's bits choose: records decode or fail
// cleanly, never hand out more than one maximal record's plaintext at a
// time, and nothing is read after a failure.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_quiet_log.h"
#include "tolm_yro/stream/tcp/record.h"

using tolm_yro::stream::tcp::AesKey;
using tolm_yro::stream::tcp::RecordReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size == 0) return 0;
  std::array<uint8_t, AesKey::kLen> kb{};
  for (size_t i = 0; i < kb.size(); ++i) kb[i] = static_cast<uint8_t>(i);
  // A small record size keeps most inputs inside one record's room.
  const size_t max_record = (data[0] & 0x80) != 0 ? 32768 : 100;
  const size_t step = (data[0] & 0x7f) + 1;
  RecordReader reader{AesKey(kb), max_record};
  size_t at = 1;
  while (at < size) {
    auto room = reader.writable();
    if (room.empty()) std::abort();
    const size_t n = std::min({room.size(), size - at, step});
    std::memcpy(room.data(), data + at, n);
    at += n;
    auto r = reader.commit(n);
    while (r.ok() && *r) {
      if ((*r)->size() > max_record) std::abort();
      r = reader.next();
    }
    if (!r.ok()) return 0;
  }
  return 0;
}
