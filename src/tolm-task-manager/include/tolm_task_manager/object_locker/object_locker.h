#pragma once
// The system has one named locker: the storage chain's (first in, first out,
// a cancelled waiter withdraws and never strands a name, idle names are
// dropped). Task work takes it under "task_manager_" + the task id's text.
// A wait ends with Aborted only when the caller itself was cancelled.

#include "zel_rivo_base/object_locker.h"

namespace tolm_task_manager::object_locker {

using zel_rivo_base::object_locker::LockerGuard;
using zel_rivo_base::object_locker::LockerManager;

}  // namespace tolm_task_manager::object_locker
