#pragma once
// The HTTP routes that serve stored contract data:
//   GET /slice/<start>/<end>/<path>  chunks start..end-1 of the file <path>
//   GET /<path>                      every chunk of the file <path>
// A file path names a contract state through path_ref; its data source's
// chunk list is the file. Bodies are streamed: one chunk is open at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolm_asio/http_server.h"
#include "zel_revev/local_store/local_store.h"
#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_revev::http_cache {

using local_store::LocalStore;
using mysql_store::MysqlStore;
using mysql_store::MysqlStoreConnection;
using tolm_asio::HttpServer;
using tolm_asio::HttpServerRequest;
using tolm_asio::HttpServerResponse;
using tolm_base::ObjectId;
using tolm_chunk_lib::ChunkId;

inline constexpr std::string_view kListenAddress = "0.0.0.0";
inline constexpr uint16_t kListenPort = 32855;

// The slice route's parts, when the path has them: "/slice/a/b/x/y" gives
// start a, end b (text that is no decimal u64 counts as 0) and file "/x/y".
struct SliceRoute {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string file;
};
std::optional<SliceRoute> match_slice(std::string_view path);

class HttpCache : public std::enable_shared_from_this<HttpCache> {
 public:
  HttpCache(std::shared_ptr<MysqlStore> store, std::shared_ptr<LocalStore> local_store)
      : store_(std::move(store)), local_store_(std::move(local_store)) {}

  // The file's chunk list; empty when path_ref does not know the path or the
  // state's kind is not DataSourceChanged.
  static db_helper::Task<std::vector<ChunkId>> open_path(MysqlStoreConnection& conn, std::string path);

  // Both routes; any other method is answered 405.
  boost::asio::awaitable<HttpServerResponse> handle(HttpServerRequest req);

  // Binds the server over the routes and logs "Server listening on <addr>";
  // the caller runs it.
  static boost::asio::awaitable<tolm_base::HalvoResult<std::shared_ptr<HttpServer>>> bind(
      std::shared_ptr<HttpCache> cache, std::string address, uint16_t port, tolm_asio::HttpServerOptions options);

 private:
  boost::asio::awaitable<HttpServerResponse> serve(std::optional<SliceRoute> slice, std::string file);
  // open_path, with the lists of states read before remembered.
  db_helper::Task<std::shared_ptr<const std::vector<ChunkId>>> resolve(MysqlStoreConnection& conn,
                                                                      std::string path);
  std::shared_ptr<const std::vector<ChunkId>> known_list(const ObjectId& state_id) const;
  void remember_list(const ObjectId& state_id, std::shared_ptr<const std::vector<ChunkId>> list);

  std::shared_ptr<MysqlStore> store_;
  std::shared_ptr<LocalStore> local_store_;
  // Chunk lists by state id. A state's id is the hash of its desc and its row
  // is never rewritten, so a list once read stays right; the path's row,
  // which may change from outside, is read on every request. Bounded: the
  // whole map is dropped when it would grow past either limit.
  static constexpr size_t kMaxKnownLists = 1024;
  static constexpr size_t kMaxKnownChunks = size_t{1} << 18;
  mutable std::mutex lists_mu_;
  std::unordered_map<ObjectId, std::shared_ptr<const std::vector<ChunkId>>> lists_;
  size_t listed_chunks_ = 0;
};

}  // namespace zel_revev::http_cache
