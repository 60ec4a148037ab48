// SerialBuffer reads: a script of gets over arbitrary bytes. Every get either
// succeeds or fails cleanly; failed elementary gets leave the position; what
// is read as a name or var_u32 writes back to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/serial_buffer.h"

namespace zel = zel_rivo_base::zel;

namespace {

// Drives a reader with a small program taken from the input itself. The low four bits of the first
// byte give the number of op bytes that follow, and what remains is the buffer they read. The ops
// share one buffer, so each get starts where the previous one left the position.
class NullSink : public tolm_base::log::Sink {
 public:
  bool enabled(tolm_base::log::LogLevel, std::string_view) const override { return false; }
  void write(const tolm_base::log::Record&) override {}
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (tolm_base::log::set_sink(std::make_shared<NullSink>()), true);
  (void)quiet;
  if (size == 0) return 0;
  size_t script_len = data[0] % 16;
  // Must come before the spans, since size - 1 - script_len would wrap around. A first byte of
  // 0x15 asks for 5 ops, so 5 bytes in total are rejected and 6 leave an empty buffer.
  if (size < 1 + script_len) return 0;
  std::span<const uint8_t> script(data + 1, script_len);
  std::span<const uint8_t> bytes(data + 1 + script_len, size - 1 - script_len);
  zel::SerialBuffer b(bytes);
  for (uint8_t op : script) {
    uint64_t before = b.read_pos();
    bool elementary = true;
    bool ok = false;
    switch (op % 9) {
      case 0: ok = b.get_u8().ok(); break;
      case 1: ok = b.get_u16().ok(); break;
      case 2: ok = b.get_u32().ok(); break;
      case 3: ok = b.get_u64().ok(); break;
      // The op byte also gives the length, 0 to 15: 40 picks this case (40 % 9 = 4) and asks for
      // 40 >> 4 = 2 bytes.
      case 4: ok = b.get_raw(op >> 4).ok(); break;
      case 5: {
        // A failed get of this kind may leave the position moved, so only the bounds check after
        // the switch applies.
        elementary = false;
        auto v = b.get_var_u32();
        ok = v.ok();
        if (ok) {
          std::vector<uint8_t> out;
          zel::SerialBuffer w(out);
          w.push_var_u32(*v);
          check(out.size() <= 5);
          zel::SerialBuffer r{std::span<const uint8_t>(out)};
          check(*r.get_var_u32() == *v);
        }
        break;
      }
      case 6: {
        auto n = b.get_name();
        ok = n.ok();
        if (ok) {
          std::vector<uint8_t> out;
          zel::SerialBuffer w(out);
          check(w.push_name(*n).ok());
          zel::SerialBuffer r{std::span<const uint8_t>(out)};
          check(*r.get_name() == *n);
        }
        break;
      }
      case 7: elementary = false; ok = b.get_string().ok(); break;
      default: elementary = false; ok = b.get_bytes().ok(); break;
    }
    check(b.read_pos() <= b.length());
    if (!ok && elementary) check(b.read_pos() == before);
  }
  return 0;
}
