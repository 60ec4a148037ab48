/*
 * Checks the splitter by feeding it hand-built streams and comparing the frames or error that come
 * out. The frame() helper builds the bytes, and split() plays the reader, alternating next() with
 * writable() and commit(). One test covers header values around the size limits, the other cuts
 * one stream at several step sizes.
 */
#include "tolm_yro/interface/tcp_frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_yro::interface {
namespace {

using tolm_base::HalvoErrorCode;

// The header goes out high byte first and is not checked against body_len, so a test can send a
// header without its body.
std::vector<uint8_t> frame(uint16_t header, size_t body_len, uint8_t fill) {
  std::vector<uint8_t> out{static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
  out.resize(2 + body_len, fill);
  return out;
}

// Feeds `bytes` in pieces of `step` and collects every frame as (raw, body).
struct Split {
  std::vector<std::pair<bool, std::vector<uint8_t>>> frames;
  std::optional<tolm_base::HalvoError> error;
};
Split split(const std::vector<uint8_t>& bytes, size_t step) {
  TcpFrameSplitter s;
  Split out;
  size_t at = 0;
  // Each pass takes one frame or feeds bytes. The longest run here, 59408 bytes at step 1, needs
  // 59408 feeds, 6 frames and a final return, well under the guard.
  for (int guard = 0; guard < 100000; ++guard) {
    auto f = s.next();
    if (!f.ok()) {
      out.error = f.error();
      return out;
    }
    if (f->has_value()) {
      // The body is copied because the next writable() may move or overwrite the bytes it points
      // to.
      out.frames.emplace_back((*f)->raw_data, std::vector<uint8_t>((*f)->body.begin(), (*f)->body.end()));
      continue;
    }
    // Checked only after next() finds no whole frame, so buffered frames are drained before
    // returning. A cut-off last frame is dropped without an error.
    if (at == bytes.size()) return out;
    auto room = s.writable();
    // Capping by room.size() lets a step larger than the buffer work, as 65536 does below.
    const size_t n = std::min({step, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    s.commit(n);
    at += n;
  }
  ADD_FAILURE() << "splitter did not settle";
  return out;
}

TEST(TcpFrameSplitterTest, HeadersByValue) {
  struct Case {
    uint16_t header;
    bool ok;
    bool raw;
    size_t len;
  };
  const Case cases[] = {
      {0x012C, true, false, 300},    // a 300-byte box
      {0x8008, true, true, 8},       // raw data of 8 bytes
      {0x8005, true, true, 5},
      {0x77FE, true, false, 30718},  // the largest box a 30720-byte buffer holds
      {0x77FF, false, false, 0},
      {0x8000, false, false, 0},     // a 32768-byte box
      {0xF7FE, true, true, 30718},   // raw frames fit the same buffer
      {0xF7FF, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Rejected headers are sent with no body, which shows that the error comes from the two header
    // bytes alone.
    auto got = split(frame(c.header, c.ok ? c.len : 0, 0xAB), 4096);
    if (!c.ok) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->code(), HalvoErrorCode::OutOfLimit);
      EXPECT_EQ(got.error->msg(), "buffer not enough");
      continue;
    }
    ASSERT_FALSE(got.error.has_value());
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].first, c.raw);
    EXPECT_EQ(got.frames[0].second.size(), c.len);
  }
}

TEST(TcpFrameSplitterTest, FramesSurviveAnyCutOfTheStream) {
  std::vector<uint8_t> stream;
  // The large frames, 30720 and 28674 bytes with their headers, sit among tiny ones and an empty
  // one, so leftovers must be carried across buffer moves.
  for (auto [h, n, fill] : {std::tuple{0x0003, 3, 1}, {0x8001, 1, 2}, {0x77FE, 30718, 3}, {0x8002, 2, 4},
                            {0x0000, 0, 5}, {0x7000, 0x7000, 6}}) {
    auto f = frame(static_cast<uint16_t>(h), static_cast<size_t>(n), static_cast<uint8_t>(fill));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{1500}, size_t{65536}}) {
    SCOPED_TRACE(step);
    auto got = split(stream, step);
    ASSERT_FALSE(got.error.has_value());
    ASSERT_EQ(got.frames.size(), 6u);
    const size_t lens[] = {3, 1, 30718, 2, 0, 0x7000};
    const bool raws[] = {false, true, false, true, false, false};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(got.frames[i].first, raws[i]) << i;
      ASSERT_EQ(got.frames[i].second.size(), lens[i]) << i;
      // Fill values run from 1 to 6 in stream order, so a byte from a neighbouring frame would
      // show up here. The empty fifth body passes trivially.
      EXPECT_TRUE(std::all_of(got.frames[i].second.begin(), got.frames[i].second.end(),
                              [&](uint8_t b) { return b == i + 1; }))
          << i;
    }
  }
}

}  // namespace
}  // namespace tolm_yro::interface
