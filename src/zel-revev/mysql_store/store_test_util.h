#pragma once
// A store on the per-test database, and small named objects standing in for
// contracts, states and challenges.

#include <string>

#include "test_util.h"
#include "zel_revev/mysql_store/mysql_store.h"

namespace zel_revev::mysql_store::test {

using zel_revev::test::db_options;
using zel_revev::test::run_coro;

inline ObjectId make_id(uint8_t tag, uint8_t n = 0) {
  std::array<uint8_t, 32> b{};
  b[0] = tag;
  b[1] = n;
  b[31] = 0x5a;
  return ObjectId(b);
}

inline ChunkId make_chunk(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b[0] = 0x5c;
  b[1] = n;
  b[20] = 0x77;
  return ChunkId(b);
}

template <class T, class... More>
std::vector<T> list_of(T first, More... more) {
  std::vector<T> v;
  v.push_back(std::move(first));
  (v.push_back(std::move(more)), ...);
  return v;
}

// A named object kept whole: its id comes from `desc`, `body` may change.
struct FakeObject {
  std::string desc;
  std::string body;
  std::string order;
  HALVO_RAW_FIELDS(desc, body, order);

  HalvoResult<ObjectId> object_id() const {
    std::array<uint8_t, 32> b{};
    for (size_t i = 0; i < desc.size() && i < 31; ++i) b[i + 1] = static_cast<uint8_t>(desc[i]);
    b[0] = 0x42;
    return ObjectId(b);
  }
  HalvoResult<std::string> order_id() const { return order; }
  bool operator==(const FakeObject&) const = default;
};

struct StoreFixture {
  std::shared_ptr<MysqlStore> store;
};

// Opens the pools on the test database (a second pool on the same database
// when asked), creates the store and sets its device id.
inline Task<std::shared_ptr<MysqlStore>> open_store(const tolm_test::TestDatabase& db, bool second, ObjectId device,
                                                    uint32_t max_connections = 8) {
  HALVO_CO_TRY(auto main, co_await RevevSqlPool::open(db_options(db), max_connections));
  std::optional<RevevSqlPool> other;
  if (second) {
    HALVO_CO_TRY(auto p, co_await RevevSqlPool::open(db_options(db), max_connections));
    other = std::move(p);
  }
  HALVO_CO_TRY(auto store, co_await MysqlStore::create(std::move(main), std::move(other)));
  store->set_stack_handle(device);
  co_return store;
}

}  // namespace zel_revev::mysql_store::test
