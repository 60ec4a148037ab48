/*
 * Gives tests a chunk sink whose calls, received contents and failures are kept in a SinkLog
 * outside the sink. The test holds the log by shared pointer, so it can set the failure flags
 * before or during a transfer and read the calls after the sink is gone. A write logs itself
 * first, then may wait at the gate, then fails or stores its content.
 */
#pragma once
// A chunk sink that records what reaches it and fails on demand.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "tolm_yro/ndn/chunk/chunk_sink.h"
#include "tolm_yro/types/state_waiter_async.h"

namespace tolm_yro::ndn::test {

struct SinkLog {
  std::vector<std::string> calls;  // "write <len>", "finish", "err <code>"
  std::vector<chunk::ChunkContent> contents;
  bool fail_write = false;
  bool fail_finish = false;
  // While set, a write waits at the gate (until `gate.wake()`), `held` set.
  bool hold_write = false;
  // Set by the sink and not cleared by it, so it tells that a write has reached the gate at some
  // time.
  bool held = false;
  types::StateWaiter gate;
};

class RecordingSink final : public chunk::ChunkSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log, std::string name = "RecordingSink")
      : log_(std::move(log)), name_(std::move(name)) {}
  std::string to_string() const override { return name_; }
  // The clone shares the log, so the calls of the original and of its clones land in one list.
  std::unique_ptr<chunk::ChunkSink> clone_as_writer() const override {
    return std::make_unique<RecordingSink>(log_, name_);
  }
  chunk::Task<void> write(chunk::ChunkId chunk, chunk::ChunkContent content) override {
    log_->calls.push_back("write " + std::to_string(chunk.len()));
    if (log_->hold_write) {
      log_->held = true;
      co_await types::async_wait(log_->gate.new_waiter());
    }
    // Read after the gate, so a test can still choose the outcome while the write is held. A
    // failed write is in `calls` but not in `contents`.
    if (log_->fail_write) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::IoError, "disk full");
    log_->contents.push_back(std::move(content));
    co_return tolm_base::halvo_ok();
  }
  chunk::Task<void> finish() override {
    log_->calls.push_back("finish");
    if (log_->fail_finish) co_return tolm_base::HalvoError(tolm_base::HalvoErrorCode::IoError, "flush failed");
    co_return tolm_base::halvo_ok();
  }
  chunk::Task<void> err(tolm_base::HalvoErrorCode code) override {
    log_->calls.push_back("err " + code.debug_string());
    co_return tolm_base::halvo_ok();
  }

 private:
  std::shared_ptr<SinkLog> log_;
  std::string name_;
};

inline std::vector<std::unique_ptr<chunk::ChunkSink>> sinks_of(std::vector<std::shared_ptr<SinkLog>> logs) {
  std::vector<std::unique_ptr<chunk::ChunkSink>> out;
  for (auto& l : logs) out.push_back(std::make_unique<RecordingSink>(l));
  return out;
}

}  // namespace tolm_yro::ndn::test
