#pragma once
// What the two halves of the NDC store share.

#include <string_view>
#include <vector>

#include "tolm_mini/yro_store/ndc.h"

namespace tolm_mini::yro_store::ndc {

inline constexpr std::string_view kNdcTarget = "tolm_mini::yro_store::ndc";

// All rows; NotFound counts as none.
db_helper::Task<std::vector<SqlRow>> query_all_or_empty(SqlConnection& conn, db_helper::Statement st);

}  // namespace tolm_mini::yro_store::ndc
