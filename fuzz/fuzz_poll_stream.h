#pragma once
// A polled byte stream that gives its bytes in pieces of a set size, each
// behind a Pending whose wake-up is posted to the context (as a transport
// stream answers), and keeps what is written to it.

#include <algorithm>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tolm_lib/base/http_response.h"

namespace fuzz_support {

class Scripted final : public tolm_lib::PollStream {
 public:
  using Done = tolm_yro::stream::Done;
  template <class T>
  using Poll = tolm_yro::stream::Poll<T>;
  using Waker = tolm_yro::stream::Waker;

  Scripted(boost::asio::io_context& ctx, std::string bytes, size_t piece)
      : ctx_(ctx), bytes_(std::move(bytes)), piece_(piece) {}
  Poll<size_t> poll_read(Waker waker, std::span<uint8_t> buf) override {
    if (pending_next_) {
      pending_next_ = false;
      boost::asio::post(ctx_, std::move(waker));
      return Poll<size_t>::pending();
    }
    pending_next_ = true;
    const size_t n = std::min({buf.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return Poll<size_t>::ready(n);
  }
  Poll<size_t> poll_write(Waker, std::span<const uint8_t> bytes) override {
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Poll<size_t>::ready(bytes.size());
  }
  Poll<Done> poll_flush(Waker) override { return Poll<Done>::ready(Done{}); }

  const std::string& written() const { return written_; }
  size_t consumed() const { return at_; }

 private:
  boost::asio::io_context& ctx_;
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  bool pending_next_ = true;
  std::string written_;
};

}  // namespace fuzz_support
