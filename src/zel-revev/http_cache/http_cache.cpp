#include "zel_revev/http_cache/http_cache.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "tolm_rivo_client/contracts/objects.h"

namespace zel_revev::http_cache {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_chunk_lib::ChunkRead;

namespace {

constexpr std::string_view kTarget = "zel_revev::http_cache";
constexpr std::string_view kOctetStream = "application/octet-stream";
// Pieces handed to the socket straight from a chunk's mapping.
constexpr size_t kPiece = 1 << 20;

uint64_t parse_u64_or_zero(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

HttpServerResponse internal_error(std::string_view what, const HalvoError& e) {
  TOLM_WARN(kTarget, "{} failed: {}", what, e.to_string());
  return HttpServerResponse::text(500, "internal error");
}

// The chunks of an answer, opened one after the other as the body goes out.
class ChunkStream final : public tolm_asio::HttpBodySource {
 public:
  ChunkStream(std::shared_ptr<LocalStore> store, std::vector<ChunkId> chunks, std::unique_ptr<ChunkRead> first)
      : store_(std::move(store)), chunks_(std::move(chunks)), reader_(std::move(first)) {}

  boost::asio::awaitable<HalvoResult<std::span<const uint8_t>>> next() override {
    while (index_ < chunks_.size()) {
      const ChunkId& id = chunks_[index_];
      if (!reader_) {
        HALVO_CO_TRY(auto r, co_await store_->get_chunk_reader(id));
        reader_ = std::move(r);
        offset_ = 0;
      }
      auto bytes = reader_->chunk().as_slice();
      const uint64_t len = id.len();
      // The declared length counts on every chunk's full size: a shorter
      // one must not pass for a whole answer.
      if (bytes.size() < len || reader_->chunk().len() < len) {
        co_return HalvoError(HalvoErrorCode::InvalidData,
                             fmt::format("chunk {} holds {} bytes, its id says {}", id.to_string(),
                                         reader_->chunk().len(), len));
      }
      if (offset_ < len) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, len - offset_));
        auto piece = bytes.subspan(static_cast<size_t>(offset_), n);
        offset_ += n;
        co_return piece;
      }
      reader_.reset();
      ++index_;
    }
    co_return std::span<const uint8_t>();
  }

 private:
  std::shared_ptr<LocalStore> store_;
  std::vector<ChunkId> chunks_;
  size_t index_ = 0;
  std::unique_ptr<ChunkRead> reader_;
  uint64_t offset_ = 0;
};

}  // namespace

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

db_helper::Task<std::vector<ChunkId>> HttpCache::open_path(MysqlStoreConnection& conn, std::string path) {
  HALVO_CO_TRY(auto state_id, co_await conn.get_state_id_by_path(std::move(path)));
  if (!state_id) co_return std::vector<ChunkId>();
  HALVO_CO_TRY(auto bytes, co_await conn.get_state_bytes(*state_id));
  if (!bytes) co_return std::vector<ChunkId>();
  HALVO_CO_TRY(auto decoded, tolm_rivo_client::RivoContractStateObject::raw_decode(*bytes));
  auto state = decoded.first.state();
  if (auto* changed = std::get_if<tolm_rivo_client::RivoDataSourceChangedState>(&state.value)) {
    co_return std::move(changed->chunks);
  }
  co_return std::vector<ChunkId>();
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
  std::vector<ChunkId> list;
  {
    auto conn = co_await store_->open_connection();
    if (!conn.ok()) co_return internal_error("open store connection", conn.error());
    auto l = co_await open_path(*conn, file);
    if (!l.ok()) co_return internal_error("resolve " + file, l.error());
    list = std::move(*l);
  }  // the store connection goes back here, before the body
  std::vector<ChunkId> chunks;
  if (slice) {
    // A range past the file's chunks reads nothing.
    if (slice->end > list.size()) co_return HttpServerResponse::text(400, "params err");
    chunks.assign(list.begin() + static_cast<ptrdiff_t>(slice->start), list.begin() + static_cast<ptrdiff_t>(slice->end));
  } else {
    chunks = std::move(list);
  }
  uint64_t total = 0;
  for (const auto& c : chunks) total += c.len();

  HttpServerResponse resp;
  resp.status = 200;
  resp.content_type = std::string(kOctetStream);
  if (chunks.empty()) co_return resp;
  // The first chunk opens before the answer starts, so a missing one is
  // still a 500; a later one that fails cuts the connection.
  auto first = co_await local_store_->get_chunk_reader(chunks.front());
  if (!first.ok()) co_return internal_error("open chunk " + chunks.front().to_string(), first.error());
  resp.content_length = total;
  resp.stream = std::make_unique<ChunkStream>(local_store_, std::move(chunks), std::move(*first));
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
