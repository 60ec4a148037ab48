#pragma once
// Cuts the byte stream of a TCP connection into frames. The socket reads as
// much as is there into `writable()`, and every complete frame is then taken
// out with `next()` without another read, so many small frames cost one
// system call. A frame's header is a u16 big-endian: above 0x8000 it is raw
// data of h - 0x8000 bytes, otherwise a box of h bytes; a frame whose 2 + h
// bytes would not fit a 30720-byte read buffer is refused.
//
// Plain buffers, no sockets: the connection and the fuzz target drive it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tolm_base/base/endpoint.h"
#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_yro/protocol/package_box.h"

namespace tolm_yro::interface {

using tolm_base::HalvoResult;
using tolm_base::codec::raw::MutBytes;

struct TcpFrame {
  bool raw_data = false;
  // The body behind the header, inside the splitter's buffer: valid (and
  // writable, so a box decodes in place) until the next writable().
  MutBytes body;
};

class TcpFrameSplitter {
 public:
  // The largest frame, header included.
  static constexpr size_t kMaxFrame = 30720;

  TcpFrameSplitter();

  // Room behind the bytes held; moves the held bytes to the front first,
  // which ends the life of every frame handed out. Never empty while no
  // complete frame is held.
  MutBytes writable();
  // `n` bytes were written at the front of the last writable().
  void commit(size_t n);

  // The next complete frame; nothing while more bytes are needed; OutOfLimit
  // "buffer not enough" for a header announcing more than fits (the stream
  // cannot be read on after that).
  [[nodiscard]] HalvoResult<std::optional<TcpFrame>> next();

  // Bytes held that no frame took yet.
  size_t buffered() const { return end_ - begin_; }
  // Moves up to out.size() of those bytes out (a connection that leaves
  // frames for another format reads them first); the number moved.
  size_t take(MutBytes out);

 private:
  // Left uninitialised: only bytes read into it are read back, and zeroing
  // it faulted in every page on each new connection.
  static constexpr size_t kBufLen = 2 * kMaxFrame;
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The checks of an accepted connection's first frame: a box (raw data is
// InvalidData "recv first box raw data from <remote>"), decoded in place in
// the datagram form, holding a package (InvalidData "no package"), whose
// leading Exchange, if any, verifies for the local device (InvalidData
// "sign-verify failed").
[[nodiscard]] HalvoResult<protocol::PackageBox> accept_first_frame(const TcpFrame& frame,
                                                                   protocol::BoxKeyLookup& keys,
                                                                   const protocol::DeviceId& local_id,
                                                                   const tolm_base::Endpoint& remote);

}  // namespace tolm_yro::interface
