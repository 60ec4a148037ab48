#include "zel_revev/http_cache/http_cache.h"

#include "tolm_asio/fd_limit.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <fmt/core.h>

#include "tolm_asio/executor_threads.h"
#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/objects.h"

namespace zel_revev::http_cache {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using chunk_cache::ChunkSource;
using local_store::DamagedChunks;
using tolm_chunk_lib::Chunk;

namespace {

constexpr std::string_view kTarget = "zel_revev::http_cache";
constexpr std::string_view kOctetStream = "application/octet-stream";
// The most of a chunk object handed to the socket at once.
constexpr size_t kPiece = 256 * 1024;
// Chunk files up to this size are read and written, larger ones sent from
// the file.
constexpr uint64_t kCopyBelow = 64 * 1024;
// Chunks of one answer kept open from the check before the status to their
// turn in the body: descriptors per request stay bounded however long the
// range, while a short range opens each chunk once.
constexpr size_t kHeldOpen = 16;

uint64_t parse_u64_or_zero(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// Clients choose how often a request fails (a slice of a contract still
// syncing, asked for in a loop): the line passes at most once a second, with
// the count of those it stands for.
HttpServerResponse internal_error(std::string_view what, const HalvoError& e) {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last{};
  static uint64_t unlogged = 0;
  const auto now = std::chrono::steady_clock::now();
  uint64_t also = 0;
  {
    std::lock_guard lock(mu);
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) {
      ++unlogged;
      return HttpServerResponse::text(500, "internal error");
    }
    last = now;
    also = std::exchange(unlogged, 0);
  }
  if (also == 0) {
    TOLM_WARN(kTarget, "{} failed: {}", what, e.to_string());
  } else {
    TOLM_WARN(kTarget, "{} failed: {} ({} more failed requests since the last report)", what, e.to_string(), also);
  }
  return HttpServerResponse::text(500, "internal error");
}

// The chunks of an answer: every one was opened before the status went out,
// and the first kHeldOpen of them stay open for the body; a later one is
// opened again when the body reaches it. A chunk file goes to the socket
// straight from the file; a small one is read into a buffer instead, so it
// leaves in one write with the header. Neither maps the file (a mapping per
// chunk costs its page faults and a TLB flush on every core when it goes).
class ChunkStream final : public tolm_asio::HttpBodySource {
 public:
  ChunkStream(std::shared_ptr<LocalStore> store, std::vector<ChunkId> chunks, std::vector<ChunkSource> held)
      : store_(std::move(store)), chunks_(std::move(chunks)), held_(std::move(held)) {}

  boost::asio::awaitable<HalvoResult<tolm_asio::HttpBodyPiece>> next() override {
    while (index_ < chunks_.size()) {
      const ChunkId& id = chunks_[index_];
      if (!open_) {
        if (index_ < held_.size()) {
          source_ = std::move(held_[index_]);
        } else {
          HALVO_CO_TRY(auto s, co_await store_->open_chunk_source(id));
          source_ = std::move(s);
        }
        open_ = true;
        offset_ = 0;
      }
      const uint64_t len = id.len();
      if (offset_ < len) {
        if (source_.fd() >= 0 && len - offset_ > kCopyBelow) {
          if (source_.len() < len) co_return short_chunk(id, source_.len());
          auto piece = tolm_asio::HttpBodyPiece::of_file(source_.fd(), offset_, len - offset_);
          offset_ = len;
          co_return piece;
        }
        HALVO_CO_TRY(auto bytes, source_.fd() >= 0 ? read_file(id) : from_chunk(id));
        tolm_asio::HttpBodyPiece piece;
        piece.bytes = bytes;
        co_return piece;
      }
      source_ = ChunkSource();
      open_ = false;
      ++index_;
    }
    co_return tolm_asio::HttpBodyPiece();
  }

 private:
  // The declared length counts on every chunk's full size: a shorter one
  // must not pass for a whole answer.
  static HalvoError short_chunk(const ChunkId& id, uint64_t held) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("chunk {} holds {} bytes, its id says {}", id.to_string(), held, id.len()));
  }

  HalvoResult<std::span<const uint8_t>> from_chunk(const ChunkId& id) {
    const Chunk* chunk = source_.chunk();
    auto bytes = chunk ? chunk->as_slice() : std::span<const uint8_t>();
    const uint64_t held = chunk ? chunk->len() : 0;
    if (bytes.size() < id.len() || held < id.len()) return short_chunk(id, held);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, id.len() - offset_));
    auto piece = bytes.subspan(static_cast<size_t>(offset_), n);
    offset_ += n;
    return piece;
  }

  HalvoResult<std::span<const uint8_t>> read_file(const ChunkId& id) {
    if (source_.len() < id.len()) return short_chunk(id, source_.len());
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, id.len() - offset_));
    if (buffer_.size() < want) buffer_.resize(want);
    ssize_t n = -1;
    do {
      n = ::pread(source_.fd(), buffer_.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return HalvoError(HalvoErrorCode::IoError,
                        fmt::format("read chunk {} at {}: {}", id.to_string(), offset_, std::strerror(errno)));
    }
    // The file got shorter since it was opened.
    if (n == 0) return short_chunk(id, offset_);
    offset_ += static_cast<uint64_t>(n);
    return std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n));
  }

  std::shared_ptr<LocalStore> store_;
  std::vector<ChunkId> chunks_;
  std::vector<ChunkSource> held_;
  size_t index_ = 0;
  ChunkSource source_;
  bool open_ = false;
  uint64_t offset_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

HttpCacheOptions daemon_cache_options() {
  HttpCacheOptions o;
  o.path_lifetime = std::chrono::seconds(1);
  return o;
}

tolm_asio::HttpServerOptions daemon_server_options() {
  tolm_asio::HttpServerOptions o;
  o.threads = std::max(2u, tolm_asio::executor_threads() / 2);
  // Idle clients past the cap are closed at once, before they can take the
  // descriptors the store, the chunk files and the logs need.
  o.max_connections = tolm_asio::connection_cap_for(tolm_asio::open_file_limit());
  return o;
}

std::optional<SliceRoute> match_slice(std::string_view path) {
  // "", "slice", start, end, rest: at most five pieces.
  constexpr std::string_view kPrefix = "/slice/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto rest = path.substr(kPrefix.size());
  auto s1 = rest.find('/');
  if (s1 == std::string_view::npos || s1 == 0) return std::nullopt;
  auto start = rest.substr(0, s1);
  rest = rest.substr(s1 + 1);
  auto s2 = rest.find('/');
  if (s2 == std::string_view::npos || s2 == 0) return std::nullopt;
  auto end = rest.substr(0, s2);
  SliceRoute r;
  r.start = parse_u64_or_zero(start);
  r.end = parse_u64_or_zero(end);
  r.file = "/" + std::string(rest.substr(s2 + 1));
  return r;
}

namespace {

HalvoResult<std::vector<ChunkId>> chunks_of_state(const std::vector<uint8_t>& bytes) {
  HALVO_TRY(auto decoded, tolm_rivo_client::RivoContractStateObject::raw_decode(bytes));
  auto state = decoded.first.state();
  if (auto* changed = std::get_if<tolm_rivo_client::RivoDataSourceChangedState>(&state.value)) {
    return std::move(changed->chunks);
  }
  return std::vector<ChunkId>();
}

}  // namespace

db_helper::Task<std::vector<ChunkId>> HttpCache::open_path(MysqlStoreConnection& conn, std::string path) {
  HALVO_CO_TRY(auto state_id, co_await conn.get_state_id_by_path(std::move(path)));
  if (!state_id) co_return std::vector<ChunkId>();
  HALVO_CO_TRY(auto bytes, co_await conn.get_state_bytes(*state_id));
  if (!bytes) co_return std::vector<ChunkId>();
  co_return chunks_of_state(*bytes);
}

HttpCache::List HttpCache::known_list(const ObjectId& state_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(state_id);
  return it == lists_.end() ? nullptr : it->second;
}

void HttpCache::remember_list(const ObjectId& state_id, List list) {
  std::lock_guard lock(mu_);
  if (lists_.size() >= kMaxKnownLists || listed_chunks_ + list->size() > kMaxKnownChunks) {
    lists_.clear();
    listed_chunks_ = 0;
  }
  if (list->size() > kMaxKnownChunks) return;
  listed_chunks_ += list->size();
  lists_.emplace(state_id, std::move(list));
}

HttpCache::List HttpCache::fresh_list(const std::string& path) {
  if (options_.path_lifetime.count() <= 0) return nullptr;
  const TimePoint at = now();
  std::lock_guard lock(mu_);
  auto p = paths_.find(path);
  if (p == paths_.end()) return nullptr;
  if (at - p->second.read_at >= options_.path_lifetime) {
    paths_.erase(p);
    return nullptr;
  }
  auto l = lists_.find(p->second.state_id);
  return l == lists_.end() ? nullptr : l->second;
}

void HttpCache::remember_path(const std::string& path, const ObjectId& state_id, TimePoint read_at) {
  if (options_.path_lifetime.count() <= 0) return;
  std::lock_guard lock(mu_);
  if (paths_.size() >= kMaxKnownPaths && paths_.find(path) == paths_.end()) paths_.clear();
  paths_.insert_or_assign(path, KnownPath{state_id, read_at});
}

void HttpCache::forget_path(const std::string& path) {
  if (options_.path_lifetime.count() <= 0) return;
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

db_helper::Task<HttpCache::List> HttpCache::resolve(MysqlStoreConnection& conn, std::string path) {
  // The lifetime counts from before the read: the row may change while it
  // is under way.
  const TimePoint read_at = now();
  HALVO_CO_TRY(auto state_id, co_await conn.get_state_id_by_path(path));
  if (!state_id) {
    forget_path(path);
    co_return List();
  }
  remember_path(path, *state_id, read_at);
  if (List known = known_list(*state_id)) co_return known;
  HALVO_CO_TRY(auto bytes, co_await conn.get_state_bytes(*state_id));
  // Not remembered: the row may still come.
  if (!bytes) co_return std::make_shared<const std::vector<ChunkId>>();
  HALVO_CO_TRY(auto chunks, chunks_of_state(*bytes));
  List list = std::make_shared<const std::vector<ChunkId>>(std::move(chunks));
  remember_list(*state_id, list);
  co_return list;
}

boost::asio::awaitable<HttpServerResponse> HttpCache::handle(HttpServerRequest req) {
  if (req.method != "GET") co_return HttpServerResponse::text(405, "method not allowed");
  std::string_view target = req.target;
  auto path = target.substr(0, target.find('?'));
  auto slice = match_slice(path);
  if (slice) {
    // Before any database or file work.
    if (!(slice->end > slice->start)) co_return HttpServerResponse::text(400, "params err");
    auto file = slice->file;
    co_return co_await serve(std::move(slice), std::move(file));
  }
  std::optional<SliceRoute> none;
  std::string file(path);
  co_return co_await serve(std::move(none), std::move(file));
}

boost::asio::awaitable<HttpServerResponse> HttpCache::serve(std::optional<SliceRoute> slice, std::string file) {
  List list = fresh_list(file);
  if (!list) {
    auto conn = co_await store_->open_connection();
    if (!conn.ok()) co_return internal_error("open store connection", conn.error());
    auto l = co_await resolve(*conn, file);
    if (!l.ok()) co_return internal_error("resolve " + file, l.error());
    // An empty 200 would pass for an empty file with a client or a cache.
    if (!*l) co_return HttpServerResponse::text(404, "not found");
    list = std::move(*l);
  }  // the store connection goes back here, before the body
  std::vector<ChunkId> chunks;
  if (slice) {
    // A range past the file's chunks reads nothing.
    if (slice->end > list->size()) co_return HttpServerResponse::text(400, "params err");
    chunks.assign(list->begin() + static_cast<ptrdiff_t>(slice->start),
                  list->begin() + static_cast<ptrdiff_t>(slice->end));
  } else {
    chunks = *list;
  }
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.len();

  HttpServerResponse resp;
  resp.status = 200;
  resp.content_type = std::string(kOctetStream);
  if (chunks.empty()) co_return resp;
  // Every chunk is taken before the status goes out: a 200 promises the
  // whole body, so a chunk not stored (a contract still syncing), cut short
  // or marked damaged is a 500 with nothing sent.
  const DamagedChunks& damaged = local_store_->damaged();
  std::vector<ChunkSource> held;
  held.reserve(std::min(chunks.size(), kHeldOpen));
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkId& id = chunks[i];
    if (damaged.contains(id)) {
      co_return internal_error("open chunk " + id.to_string(),
                               HalvoError(HalvoErrorCode::InvalidData, "the chunk is marked damaged"));
    }
    auto source = co_await local_store_->open_chunk_source(id);
    if (!source.ok()) co_return internal_error("open chunk " + id.to_string(), source.error());
    if (i < kHeldOpen) held.push_back(std::move(*source));
  }
  resp.content_length = total;
  resp.stream = std::make_unique<ChunkStream>(local_store_, std::move(chunks), std::move(held));
  co_return resp;
}

boost::asio::awaitable<HalvoResult<std::shared_ptr<HttpServer>>> HttpCache::bind(
    std::shared_ptr<HttpCache> cache, std::string address, uint16_t port, tolm_asio::HttpServerOptions options) {
  tolm_asio::HttpServerHandler handler = [cache](HttpServerRequest req) { return cache->handle(std::move(req)); };
  HALVO_CO_TRY(auto server, co_await HttpServer::bind(std::move(address), port, std::move(handler), options));
  TOLM_INFO(kTarget, "Server listening on {}", server->local_address());
  co_return server;
}

}  // namespace zel_revev::http_cache
