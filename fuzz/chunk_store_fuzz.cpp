// The chunk store's default read_ext over any range list, and the layout of
// any decoded File. Byte 0 picks the case.
//   0: bytes 1-2 the content length (LE, up to 64 KiB), byte 3 the read
//      buffer size - 1, then ranges of 16 bytes (start, end: u64 LE). What is
//      read must be the content's bytes of each range clipped to it, in order.
//   1: the rest is a File; a layout built from it must add up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raw_fuzz_util.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_yro/ndn/chunk/chunk_content.h"
#include "tolm_yro/ndn/utils/chunk_list_layout.h"

namespace {

namespace chunk = tolm_yro::ndn::chunk;
namespace raw = tolm_base::codec::raw;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void read_ext_case(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const size_t len = data[0] | (size_t{data[1]} << 8);
  const size_t buf_size = size_t{data[2]} + 1;
  std::vector<uint8_t> bytes(len);
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<chunk::ByteRange> ranges;
  for (size_t at = 3; at + 16 <= size && ranges.size() < 64; at += 16) {
    ranges.push_back({le64(data + at), le64(data + at + 8)});
  }
  std::vector<uint8_t> want;
  for (const auto& r : ranges) {
    const uint64_t end = std::min<uint64_t>(r.end, len);
    const uint64_t start = std::min(r.start, end);
    want.insert(want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(end));
  }
  chunk::ChunkContent content(bytes);
  bool done = false;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto reader = co_await content.read_ext(chunk::ChunkId(), ranges);
        RAW_FUZZ_CHECK(reader.ok());
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(buf_size);
        for (;;) {
          auto n = co_await (*reader)->read(buf);
          RAW_FUZZ_CHECK(n.ok() && *n <= buf.size());
          if (*n == 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          RAW_FUZZ_CHECK(got.size() <= want.size());
        }
        RAW_FUZZ_CHECK(got == want);
        done = true;
      },
      boost::asio::detached);
  ioc.run();
  RAW_FUZZ_CHECK(done);
}

void layout_case(const uint8_t* data, size_t size) {
  auto file = tolm_base::File::raw_decode(raw::ConstBytes(data, size));
  if (!file) return;
  auto layout = tolm_yro::ndn::utils::ChunkListLayout::from_file(file->first);
  if (!layout) return;
  const auto& l = **layout;
  RAW_FUZZ_CHECK(l.offsets.size() == l.chunks.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < l.chunks.size(); ++i) {
    RAW_FUZZ_CHECK(l.offsets[i] == sum);
    sum += l.chunks[i].len();
  }
  RAW_FUZZ_CHECK(l.total_len == sum);
  size_t positions = 0;
  for (const auto& [id, list] : l.index) {
    for (size_t k = 0; k < list.size(); ++k) {
      RAW_FUZZ_CHECK(list[k] < l.chunks.size() && l.chunks[list[k]] == id);
      RAW_FUZZ_CHECK(k == 0 || list[k - 1] < list[k]);
    }
    positions += list.size();
  }
  RAW_FUZZ_CHECK(positions == l.chunks.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  raw_fuzz::quiet_logs();
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    read_ext_case(data + 1, size - 1);
  } else {
    layout_case(data + 1, size - 1);
  }
  return 0;
}
