#pragma once
// The vocabulary the task store, the task manager and the tasks share: the
// 32-byte task id with its base58 text, task type and category, the five
// status values, and the record of one requester of a task (DecInfo).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"
#include "tolm_base/codec/raw/raw.h"
#include "tolm_base/objects/device.h"
#include "tolm_base/objects/object_id.h"

namespace tolm_task_manager::task {

using tolm_base::DeviceId;
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ObjectId;
namespace raw = tolm_base::codec::raw;

inline constexpr std::string_view kTaskTarget = "tolm_task_manager::task";

class TaskId {
 public:
  static constexpr size_t kLen = 32;
  using Bytes = std::array<uint8_t, kLen>;

  TaskId() = default;
  explicit TaskId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // base58 of the 32 bytes, at most 44 characters.
  std::string to_string() const;
  // "TaskId(<text>)".
  std::string debug_string() const;
  // InvalidFormat for a text that is no base58 or not 32 bytes long.
  [[nodiscard]] static HalvoResult<TaskId> from_str(std::string_view text);

  friend bool operator==(const TaskId&, const TaskId&) = default;
  friend auto operator<=>(const TaskId&, const TaskId&) = default;

 private:
  Bytes bytes_{};
};

using TaskType = uint16_t;
using TaskCategory = uint16_t;

// A stored integer keeps its low 16 bits.
constexpr TaskType task_type_from_stored(int64_t v) { return static_cast<TaskType>(static_cast<uint64_t>(v)); }
constexpr TaskCategory task_category_from_stored(int64_t v) {
  return static_cast<TaskCategory>(static_cast<uint64_t>(v));
}

enum class TaskStatus : uint8_t {
  Stopped = 0,   // never started, or stopped
  Paused = 1,    // not running, kept live
  Running = 2,
  Finished = 3,
  Failed = 4,    // the task's detail record carries the error code
};

constexpr uint32_t as_u32(TaskStatus s) { return static_cast<uint32_t>(s); }
// 0 to 4; any other number is NotSupport "unsupport task type <n>" (logged).
[[nodiscard]] HalvoResult<TaskStatus> task_status_from_u32(uint32_t v);
// A stored column: also a negative or wider number is refused the same way.
[[nodiscard]] HalvoResult<TaskStatus> task_status_from_stored(int64_t v);

// One requester of a task: the application that asked and the device it
// acted for, and, where the caller names one, its own key of the request
// (the daemon: the contract the download serves), so that one application
// on one device can hold a task for several reasons at once and give each
// up alone. Raw form, 65 bytes: version 0 (USize), dec_id, source; the key
// is no part of it and travels only in the stored form.
struct DecInfo {
  ObjectId dec_id;
  DeviceId source;
  std::optional<ObjectId> key{};

  static constexpr size_t kEncodedLen = 65;

  friend bool operator==(const DecInfo& a, const DecInfo& b) {
    return a.dec_id == b.dec_id && a.source.object_id() == b.source.object_id() && a.key == b.key;
  }

  static constexpr std::optional<size_t> raw_bytes() { return kEncodedLen; }
  HalvoResult<size_t> raw_measure(raw::Purpose) const { return kEncodedLen; }
  HalvoResult<raw::MutBytes> raw_encode(raw::MutBytes buf, raw::Purpose p) const;
  static HalvoResult<raw::Decoded<DecInfo>> raw_decode(raw::ConstBytes buf);

  // The `dec_info` column: the raw form, then the key's 32 bytes when there
  // is one. A row without a key (65 bytes) is a requester without one, as
  // every row written before keys were kept.
  [[nodiscard]] HalvoResult<std::vector<uint8_t>> to_stored() const;
  // InvalidData for anything after the raw form that is not one key.
  [[nodiscard]] static HalvoResult<DecInfo> from_stored(raw::ConstBytes bytes);
};

// A task's requesters, each once: adding one that is listed changes
// nothing, so a create repeated by the same requester (a restarted caller
// asking again) is not counted twice; the task goes when its last
// requester is removed.
class DecInfoList {
 public:
  DecInfoList() = default;
  // Equal stored rows (kept by an earlier version, which counted repeated
  // creates) are one requester.
  explicit DecInfoList(std::vector<DecInfo> list);

  // False when it was listed already.
  bool add(const DecInfo& d);
  bool contains(const DecInfo& d) const;
  // False when it was not listed.
  bool remove(const DecInfo& d);
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const std::vector<DecInfo>& list() const { return list_; }

 private:
  std::vector<DecInfo> list_;
};

}  // namespace tolm_task_manager::task

template <>
struct std::hash<tolm_task_manager::task::TaskId> {
  size_t operator()(const tolm_task_manager::task::TaskId& id) const noexcept {
    size_t h = 0;
    std::memcpy(&h, id.bytes().data(), sizeof(h));
    return h;
  }
};

namespace tolm_base::codec::raw {

// The status as a USize: one byte 0x00 to 0x04.
template <>
struct RawCodec<tolm_task_manager::task::TaskStatus> {
  static constexpr std::optional<size_t> raw_bytes() { return 1; }
  static HalvoResult<size_t> measure(const tolm_task_manager::task::TaskStatus&, Purpose) { return size_t{1}; }
  static HalvoResult<MutBytes> encode(const tolm_task_manager::task::TaskStatus& s, MutBytes b, Purpose);
  static HalvoResult<Decoded<tolm_task_manager::task::TaskStatus>> decode(ConstBytes b);
};

}  // namespace tolm_base::codec::raw
