#pragma once
// The texts of a proof upload: where the proof object is posted, and the
// chunk list as the proof step logs it.

#include <string>
#include <vector>

#include "tolm_base/objects/chunk_id.h"
#include "tolm_base/objects/object_id.h"

namespace zel_rivo_revev::revev_challenge {

// "/" + device + "/" + DEC app id + "/" + "/rivo/service/proof/": the fixed
// part starts with its own slash, so two stand together before it.
std::string proof_request_path(const tolm_base::ObjectId& device, const tolm_base::ObjectId& dec_id);
// "[a, b, ...]"; a list of 50 or more ids shows its first 5.
std::string proof_chunk_list_text(const std::vector<tolm_base::ChunkId>& chunks);

}  // namespace zel_rivo_revev::revev_challenge
