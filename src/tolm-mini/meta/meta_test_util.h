#pragma once
// Hand-moved clocks and a scripted noc for the meta side's tests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tolm_base/objects/object_id.h"
#include "tolm_mini/meta/fail_cache.h"
#include "tolm_mini/yro_store/noc.h"

namespace tolm_mini::meta::test {

struct HandClocks {
  std::shared_ptr<std::atomic<uint64_t>> wall = std::make_shared<std::atomic<uint64_t>>(13'300'000'000'000'000ull);
  std::shared_ptr<std::atomic<uint64_t>> mono = std::make_shared<std::atomic<uint64_t>>(1'000'000);

  MetaClocks clocks() const {
    auto w = wall;
    auto m = mono;
    return {[w] { return w->load(); }, [m] { return m->load(); }};
  }
  // Both clocks move forward together.
  void advance(uint64_t us) const {
    *wall += us;
    *mono += us;
  }
};

inline constexpr uint64_t kSecond = 1'000'000;

// An id told apart by its last byte.
inline tolm_base::ObjectId oid(uint8_t b) {
  tolm_base::ObjectId id;
  id.as_mut_slice()[31] = b;
  return id;
}

namespace noc = tolm_mini::yro_store::noc;

// Answers every insert with the scripted outcome and keeps the requests
// (one task at a time).
class FakeNoc final : public noc::NocStore {
 public:
  tolm_base::HalvoResult<noc::NocInsertObjectResponse> answer = noc::NocInsertObjectResponse{};
  std::vector<noc::NocInsertObjectRequest> inserts;

  noc::Task<noc::NocInsertObjectResponse> insert_object(const noc::NocInsertObjectRequest& req) override {
    inserts.push_back(req);
    co_return answer;
  }
  noc::Task<std::optional<noc::NocObjectData>> get_object(const noc::NocGetObjectRequest&) override {
    co_return std::nullopt;
  }
  noc::Task<noc::NocDeleteObjectResponse> delete_object(const noc::NocDeleteObjectRequest&) override {
    co_return noc::NocDeleteObjectResponse{};
  }
  std::unique_ptr<noc::NocStore> clone_handle() const override { return nullptr; }
};

}  // namespace tolm_mini::meta::test
