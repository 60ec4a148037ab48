#pragma once
// The HTTP routes that serve stored contract data:
//   GET /slice/<start>/<end>/<path>  chunks start..end-1 of the file <path>
//   GET /<path>                      every chunk of the file <path>
// A file path names a contract state through path_ref; its data source's
// chunk list is the file. Bodies are streamed: one chunk is open at a time.
// A path without a path_ref row is answered 404, on both routes.

#include <chrono>
#include <cstdint>
#include <functional>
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

struct HttpCacheOptions {
  // How long a path's state id, once read from path_ref, answers the path
  // without asking the database again. path_ref is written from outside the
  // daemon, so a changed or removed row is seen at most this long after the
  // read that preceded it; a path that has no row is asked for again on every
  // request, so a new row is seen at once. 0: every request reads path_ref.
  std::chrono::milliseconds path_lifetime{0};
  // The clock of path_lifetime; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// What the daemon serves with (its benchmark too): a path answers from its
// path_ref read for a second, and the server runs on threads of its own, one
// per two of the daemon's executor threads, at least two.
HttpCacheOptions daemon_cache_options();
tolm_asio::HttpServerOptions daemon_server_options();

class HttpCache : public std::enable_shared_from_this<HttpCache> {
 public:
  HttpCache(std::shared_ptr<MysqlStore> store, std::shared_ptr<LocalStore> local_store, HttpCacheOptions options = {})
      : store_(std::move(store)), local_store_(std::move(local_store)), options_(std::move(options)) {}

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
  using List = std::shared_ptr<const std::vector<ChunkId>>;
  using TimePoint = std::chrono::steady_clock::time_point;

  boost::asio::awaitable<HttpServerResponse> serve(std::optional<SliceRoute> slice, std::string file);
  // open_path, with the lists of states read before remembered; none when
  // path_ref has no row for the path (both routes answer 404).
  db_helper::Task<List> resolve(MysqlStoreConnection& conn, std::string path);
  // The list of a path read from path_ref within the lifetime, when its
  // state's list is known too: no database work at all.
  List fresh_list(const std::string& path);
  List known_list(const ObjectId& state_id) const;
  void remember_list(const ObjectId& state_id, List list);
  void remember_path(const std::string& path, const ObjectId& state_id, TimePoint read_at);
  void forget_path(const std::string& path);
  TimePoint now() const { return options_.now ? options_.now() : std::chrono::steady_clock::now(); }

  std::shared_ptr<MysqlStore> store_;
  std::shared_ptr<LocalStore> local_store_;
  HttpCacheOptions options_;
  // Chunk lists by state id. A state's id is the hash of its desc and its row
  // is never rewritten, so a list once read stays right. Bounded: the whole
  // map is dropped when it would grow past either limit.
  static constexpr size_t kMaxKnownLists = 1024;
  static constexpr size_t kMaxKnownChunks = size_t{1} << 18;
  // Paths by the state id path_ref gave them and when that was read
  // (options_.path_lifetime); dropped whole when it would grow past this.
  static constexpr size_t kMaxKnownPaths = 4096;
  struct KnownPath {
    ObjectId state_id;
    TimePoint read_at;
  };
  mutable std::mutex mu_;
  std::unordered_map<ObjectId, List> lists_;
  size_t listed_chunks_ = 0;
  std::unordered_map<std::string, KnownPath> paths_;
};

}  // namespace zel_revev::http_cache
