/*
 * Cuts a byte stream into length-prefixed frames and turns the first frame of a connection into a
 * decoded box. Bytes read into writable() count only after commit(), and next() then hands out
 * whole frames from the range between begin_ and end_. Frame bodies are views into that buffer, so
 * each must be used before the next writable() call and the read that follows it.
 */
#include "tolm_yro/interface/tcp_frame.h"

#include <algorithm>
#include <cstring>

#include "tolm_base/log/log.h"
#include "tolm_yro/interface/box_frames.h"

namespace tolm_yro::interface {

namespace raw = tolm_base::codec::raw;

// Two frames' worth: a read never has to wait for a frame to be taken before
// the next one's bytes have room.
TcpFrameSplitter::TcpFrameSplitter() : buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufLen)) {}

MutBytes TcpFrameSplitter::writable() {
  if (begin_ > 0) {
    const size_t held = end_ - begin_;
    // The regions may overlap, which memmove allows and memcpy does not.
    if (held > 0) std::memmove(buf_.get(), buf_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  return MutBytes(buf_.get() + end_, kBufLen - end_);
}

void TcpFrameSplitter::commit(size_t n) { end_ += n; }

size_t TcpFrameSplitter::take(MutBytes out) {
  const size_t n = std::min(out.size(), end_ - begin_);
  if (n > 0) std::memcpy(out.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

HalvoResult<std::optional<TcpFrame>> TcpFrameSplitter::next() {
  const size_t held = end_ - begin_;
  // An empty optional means more bytes are needed; nothing is consumed, so the header is read
  // again next time.
  if (held < tcp::kHeaderLen) return std::optional<TcpFrame>{};
  const uint16_t header = raw::load_be<uint16_t>(buf_.get() + begin_);
  // The length is checked before waiting for the body. On error begin_ stays put, so a repeated
  // call fails the same way.
  HALVO_TRY(tcp::FrameHeader h, tcp::read_header(header, kMaxFrame - tcp::kHeaderLen));
  if (held < tcp::kHeaderLen + h.body_len) return std::optional<TcpFrame>{};
  TcpFrame f{h.raw_data, MutBytes(buf_.get() + begin_ + tcp::kHeaderLen, h.body_len)};
  begin_ += tcp::kHeaderLen + h.body_len;
  // Resetting the offsets spares writable() a move; the bytes under f stay intact until new ones
  // are written.
  if (begin_ == end_) begin_ = end_ = 0;
  return std::optional<TcpFrame>(f);
}

HalvoResult<protocol::PackageBox> accept_first_frame(const TcpFrame& frame, protocol::BoxKeyLookup& keys,
                                                    const protocol::DeviceId& local_id,
                                                    const tolm_base::Endpoint& remote) {
  using tolm_base::HalvoError;
  using tolm_base::HalvoErrorCode;
  constexpr std::string_view kTarget = "tolm_yro::interface::tcp";
  if (frame.raw_data) {
    TOLM_ERROR(kTarget, "recv first box raw data from {}", remote);
    return HalvoError(HalvoErrorCode::InvalidData, "recv first box raw data from " + remote.to_string());
  }
  // Decoding works directly on frame.body, so the splitter's buffer may be changed by it.
  HALVO_TRY(protocol::PackageBox box, protocol::raw_decode_in_place(frame.body, protocol::PackageBoxDecodeContext{keys, {}}));
  if (box.packages.empty()) return HalvoError(HalvoErrorCode::InvalidData, "no package");
  if (const auto* e = box.packages.front().get_if<protocol::Exchange>(); e != nullptr && !e->verify(local_id)) {
    TOLM_WARN(kTarget, "tcp exchg verify failed.");
    return HalvoError(HalvoErrorCode::InvalidData, "sign-verify failed");
  }
  return box;
}

}  // namespace tolm_yro::interface
