#pragma once
// The id types the store writes into its columns (base58 ids, hex hashes).

#include "tolm_base/crypto/hash_value.h"
#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace zel_revev::mysql_store {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;
using tolm_base::HalvoResult;
using tolm_base::ChunkId;
using tolm_base::ObjectId;
using tolm_base::crypto::hash::HashValue;

}  // namespace zel_revev::mysql_store
