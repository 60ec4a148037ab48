#pragma once
// What the file task needs of the transport, in one interface: the start of
// a file download (the transport's download_file with a download context
// from an optional referer and the source devices), and the chunk manager's
// named-data cache and tracker that its chunk writer records into. The
// daemon's is YroTransStack (yro_trans_stack.h), over the stack's
// chunk-transfer part; the task's tests put a fake in its place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/error.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/named_objects.h"
#include "tolm_util/cache/ndc_store.h"
#include "tolm_util/cache/tracker_cache.h"
#include "tolm_yro/ndn/chunk/chunk_sink.h"

namespace tolm_mini::trans {

using tolm_base::DeviceId;
using tolm_base::File;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

// A download's state as the transport reports it: Downloading with its
// speed (bytes a second) and progress (percent of the file's length), a
// Paused state no file download reports, Error with its code, Finished.
struct FileDownloadState {
  enum class Kind : uint8_t { Downloading = 0, Paused = 1, Error = 2, Finished = 3 };
  Kind kind = Kind::Downloading;
  uint32_t speed = 0;
  float progress = 0;
  HalvoErrorCode error;

  static FileDownloadState downloading(uint32_t speed, float progress) {
    return {Kind::Downloading, speed, progress, {}};
  }
  static FileDownloadState failed(HalvoErrorCode code) { return {Kind::Error, 0, 0, code}; }
  static FileDownloadState finished() { return {Kind::Finished, 0, 100, {}}; }
};

// The handle of one running file download. Dropping the last handle ends
// the download.
class FileDownload {
 public:
  virtual ~FileDownload() = default;
  virtual FileDownloadState state() const = 0;
  virtual Task<void> pause() = 0;
  virtual Task<void> cancel() = 0;
};

class TransStack {
 public:
  virtual ~TransStack() = default;
  // Records the file's chunks in the named-data cache, then starts the
  // download from `sources` into every writer.
  virtual Task<std::shared_ptr<FileDownload>> download_file(
      File file, std::optional<std::string> referer, std::vector<DeviceId> sources,
      std::vector<std::unique_ptr<tolm_yro::ndn::chunk::ChunkSink>> writers) = 0;
  // Handles of the chunk manager's cache and tracker.
  virtual std::unique_ptr<tolm_util::cache::ndc_store::NdcStore> ndc() const = 0;
  virtual std::unique_ptr<tolm_util::cache::tracker_cache::TrackerCache> tracker() const = 0;
};

// The chunk manager's record of a file's chunks (track_file): each chunk of
// the body's list, in order, as an Unknown chunk referred to by the file.
// A file without a body is InvalidFormat, a list kept elsewhere NotSupport;
// the first refused chunk ends it.
Task<void> track_file(tolm_util::cache::ndc_store::NdcStore& ndc, const File& file);

}  // namespace tolm_mini::trans
