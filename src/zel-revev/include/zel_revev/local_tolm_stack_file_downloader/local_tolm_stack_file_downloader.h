#pragma once
// LocalTolmStackFileDownloader: fetches a contract's chunks through one
// transfer task of the object stack. It creates the task (started at once),
// asks for its state every second until it has finished, stopped or failed
// or the deadline has passed, and deletes it. The task stores what it
// fetches through the stack's chunk store; the downloader never sees chunk
// data. Whatever ends the download (finish, stop, fault, deadline, a failed
// state query, or its caller cancelling it) removes the task, so none is
// left behind in the stack's task store.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_lib/shared_tolm_stack.h"
#include "zel_revev/local_tolm_stack_file_downloader/file_downloader.h"

namespace zel_revev::local_tolm_stack_file_downloader {

inline constexpr std::string_view kTarget = "zel_revev::local_tolm_stack_file_downloader";
inline constexpr std::string_view kLogHelperTarget = "zel_rivo_base::log_helper";

// The time value now and the wait between two state queries; tests replace
// both.
class DownloadClock {
 public:
  virtual ~DownloadClock() = default;
  virtual uint64_t now() const = 0;
  // Returns early when the calling task is cancelled.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<DownloadClock> system_download_clock();

// "[ChunkId: <id>, ChunkId: <id>, ...]" of at most the first 50 ids.
std::string chunk_list_text(const std::vector<tolm_base::ChunkId>& chunks);

class LocalTolmStackFileDownloader final : public FileDownloader {
 public:
  LocalTolmStackFileDownloader(std::shared_ptr<tolm_lib::SharedTolmStackInterface> stack, tolm_base::ObjectId dec_id,
                               std::shared_ptr<DownloadClock> clock);
  LocalTolmStackFileDownloader(std::shared_ptr<tolm_lib::SharedTolmStackInterface> stack, tolm_base::ObjectId dec_id)
      : LocalTolmStackFileDownloader(std::move(stack), dec_id, system_download_clock()) {}

  // `deadline`: a time value; only a time strictly later ends the polling,
  // with Timeout. The task is created and deleted under the contract's id
  // as its requester key: a daemon restarted mid-download that creates it
  // again is still one requester, so the one delete lets the task go.
  boost::asio::awaitable<tolm_base::HalvoResult<void>> download(std::vector<tolm_base::ChunkId> chunks,
                                                                std::vector<tolm_base::ObjectId> sources,
                                                                uint32_t chunk_size, uint64_t deadline,
                                                                tolm_base::ObjectId contract_id) override;

  // Deletes the transfer tasks the contract's id still holds as their
  // requester key.
  boost::asio::awaitable<tolm_base::HalvoResult<void>> release_leftovers(tolm_base::ObjectId contract_id) override;

  const tolm_base::ObjectId& dec_id() const { return dec_id_; }

 private:
  tolm_lib::NDNOutputRequestCommon common() const;

  std::shared_ptr<tolm_lib::SharedTolmStackInterface> stack_;
  tolm_base::ObjectId dec_id_;
  std::shared_ptr<DownloadClock> clock_;
};

}  // namespace zel_revev::local_tolm_stack_file_downloader
