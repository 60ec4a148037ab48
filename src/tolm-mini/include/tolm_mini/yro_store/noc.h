#pragma once
// The named-object cache (noc): the objects the stack has accepted, one row
// per object id in the MySQL table `noc`, newest body version kept,
// signatures of equal versions merged, written without locks.
//
// The operations take their request by reference: keep it in a named
// variable across the co_await.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tolm_base/objects/any_named_object.h"
#include "tolm_base/objects/device.h"
#include "tolm_lib/base/protocol.h"
#include "tolm_mini/yro_store/db_helper.h"
#include "tolm_mini/yro_store/store_util.h"

namespace tolm_mini::yro_store::noc {

using db_helper::SqlConnection;
using db_helper::SqlPool;
using db_helper::SqlRow;
using db_helper::Task;
using tolm_base::AnyNamedObject;
using tolm_base::DeviceId;
using tolm_base::ObjectId;
using tolm_lib::NONInputProtocol;

// A BLOB column holds at most this many bytes.
inline constexpr size_t kMaxObjectBytes = 65535;
inline constexpr uint32_t kNocDeleteReturnsObject = 0x2;

struct NocObjectData {
  ObjectId object_id;
  NONInputProtocol protocol = NONInputProtocol::Native;
  DeviceId device_id;
  std::optional<ObjectId> dec_id;
  std::optional<std::vector<uint8_t>> object_raw;
  // Shared, never copied. Only the store itself changes one it decoded.
  std::shared_ptr<AnyNamedObject> object;
  uint64_t create_time = 0;
  uint64_t update_time = 0;
  uint64_t insert_time = 0;
  uint32_t flags = 0;
  uint8_t rank = 0;  // 0: not ranked yet
};

// Only objects whose signatures the caller has verified: the store merges
// signatures without checking them.
struct NocInsertObjectRequest {
  NONInputProtocol protocol = NONInputProtocol::Native;
  DeviceId source;  // the default DeviceId stands for the local device
  ObjectId object_id;
  std::optional<ObjectId> dec_id;
  std::vector<uint8_t> object_raw;
  std::shared_ptr<AnyNamedObject> object;
  uint32_t flags = 0;
  // False for a copy whose signatures nobody checked (one fetched from the
  // meta chain): an equal version already stored keeps its own signatures.
  bool merge_signs = true;
};

struct NocGetObjectRequest {
  NONInputProtocol protocol = NONInputProtocol::Native;
  DeviceId source;
  ObjectId object_id;
};

struct NocDeleteObjectRequest {
  uint32_t flags = 0;
  NONInputProtocol protocol = NONInputProtocol::Native;
  DeviceId source;
  ObjectId object_id;
};

enum class NocInsertResult : uint8_t { Accept = 0, AlreadyExists = 1, Updated = 2, Merged = 3 };
std::string_view to_string(NocInsertResult r);

struct NocInsertObjectResponse {
  NocInsertResult result = NocInsertResult::Accept;
  std::optional<uint64_t> object_update_time;
  std::optional<uint64_t> object_expires_time;
};

struct NocDeleteObjectResponse {
  uint32_t deleted_count = 0;
  std::optional<NocObjectData> object;
};

class NocStore {
 public:
  virtual ~NocStore() = default;
  virtual Task<NocInsertObjectResponse> insert_object(const NocInsertObjectRequest& req) = 0;
  virtual Task<std::optional<NocObjectData>> get_object(const NocGetObjectRequest& req) = 0;
  virtual Task<NocDeleteObjectResponse> delete_object(const NocDeleteObjectRequest& req) = 0;
  virtual std::unique_ptr<NocStore> clone_handle() const = 0;
};

extern const std::string_view kNocTableSql;

class SqlNocStore : public NocStore {
 public:
  SqlNocStore(SqlPool pool, DeviceId device_id);
  SqlNocStore(SqlPool pool, DeviceId device_id, StoreClock clock);

  Task<void> init();

  Task<NocInsertObjectResponse> insert_object(const NocInsertObjectRequest& req) override;
  Task<std::optional<NocObjectData>> get_object(const NocGetObjectRequest& req) override;
  Task<NocDeleteObjectResponse> delete_object(const NocDeleteObjectRequest& req) override;
  std::unique_ptr<NocStore> clone_handle() const override;

  // Runs in every attempt of insert_object between its read and its write.
  void set_before_write_for_test(std::function<Task<void>()> hook) { before_write_ = std::move(hook); }

 private:
  Task<std::optional<NocObjectData>> get_object_data(const ObjectId& id);
  Task<void> insert_new(const NocObjectData& row);
  Task<uint64_t> replace_old(const NocObjectData& row, const NocObjectData& current);
  enum class MergeOutcome { Unchanged, Written, Lost };
  Task<MergeOutcome> merge_signs(NocObjectData& current, const NocObjectData& row);

  SqlPool pool_;
  DeviceId device_id_;
  StoreClock clock_;
  std::function<Task<void>()> before_write_;
};

// The columns of a stored row, before the object is decoded (fed by the
// fuzzer too); NULL or mistyped columns are InvalidData naming the column.
[[nodiscard]] tolm_base::HalvoResult<NocObjectData> noc_row_columns(const SqlRow& row);
// Decodes the object, checks its id, takes times, dec id and rank from it.
[[nodiscard]] tolm_base::HalvoResult<void> fill_from_object(NocObjectData& data);

}  // namespace tolm_mini::yro_store::noc
