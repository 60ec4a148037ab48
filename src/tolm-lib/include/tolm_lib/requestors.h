#pragma once
// The requestors of the object stack that the daemon calls: objects from and
// to other devices (NONRequestorInterface), the OOD of an object
// (UtilRequestorInterface), and transfer tasks (TransRequestorInterface). The
// object stack implements them; the daemon holds them as shared handles.
// Every operation may be abandoned by its caller (a deadline), so an
// implementation must not rely on being run to its end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolm_base/base/error.h"
#include "tolm_base/base/result.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_lib/non/def.h"

namespace tolm_lib {

using tolm_base::ChunkId;
using tolm_base::HalvoError;
using tolm_base::HalvoResult;
template <class T>
using Task = boost::asio::awaitable<HalvoResult<T>>;

class NONRequestorInterface {
 public:
  virtual ~NONRequestorInterface() = default;
  // GET of the object by id; the answer's object_raw holds its bytes. Errors
  // of the connection and errors the service answers are returned.
  virtual Task<NONGetObjectOutputResponse> get_object(NONGetObjectOutputRequest req) = 0;
  // POST of the object ("post-object"); the service may answer an object.
  virtual Task<NONPostObjectOutputResponse> post_object(NONPostObjectOutputRequest req) = 0;
};

struct UtilOutputRequestCommon {
  std::optional<std::string> req_path;
  std::optional<ObjectId> dec_id;
  std::optional<ObjectId> target;
  uint32_t flags = 0;
};
struct UtilGetOODOutputRequest {
  UtilOutputRequestCommon common;
  ObjectId object_id;
  std::optional<ObjectId> owner_id;
};
struct UtilGetOODOutputResponse {
  std::vector<ObjectId> list;  // never empty: no OOD is NotFound
};

class UtilRequestorInterface {
 public:
  virtual ~UtilRequestorInterface() = default;
  virtual Task<UtilGetOODOutputResponse> get_ood(UtilGetOODOutputRequest req) = 0;
};

// `requester_key`: the caller's own key of its request (the daemon: the
// contract the data is for). Creates with one key are one requester of the
// task, however often they are repeated, and the delete with that key
// removes that requester alone; the task goes with its last requester.
struct LocalTransCreateTaskOutputRequest {
  NDNOutputRequestCommon common;
  std::vector<ChunkId> chunk_list;
  std::vector<ObjectId> device_list;
  std::vector<uint8_t> chunk_params;
  std::optional<ObjectId> context_id;
  bool auto_start = false;
  std::optional<ObjectId> requester_key;
};
struct TransDeleteTaskOutputRequest {
  NDNOutputRequestCommon common;
  std::string task_id;
  std::optional<ObjectId> requester_key;
};
// The requester with that key in every task it holds: a caller's requests
// that an earlier run of it never deleted (it was killed first).
struct TransDeleteRequesterTasksOutputRequest {
  NDNOutputRequestCommon common;
  ObjectId requester_key;
};
struct TransGetTaskStateOutputRequest {
  NDNOutputRequestCommon common;
  std::string task_id;
};

struct TransTaskState {
  enum class Kind : uint8_t { Running, Stopped, Finished, Faulted };
  Kind kind = Kind::Stopped;
  uint64_t running = 0;                          // Running: progress number
  tolm_base::HalvoErrorCode fault;               // Faulted: the task's error code
};

class TransRequestorInterface {
 public:
  virtual ~TransRequestorInterface() = default;
  // The new task's id as text.
  virtual Task<std::string> create_task(LocalTransCreateTaskOutputRequest req) = 0;
  virtual Task<void> delete_task(TransDeleteTaskOutputRequest req) = 0;
  // Removes that requester from each task it holds, as delete_task does;
  // how many it held.
  virtual Task<size_t> delete_requester_tasks(TransDeleteRequesterTasksOutputRequest req) = 0;
  virtual Task<TransTaskState> get_task_state(TransGetTaskStateOutputRequest req) = 0;
};

}  // namespace tolm_lib
