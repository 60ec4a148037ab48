#pragma once
// Rows of the two chain tables the miner reads, and the address record an
// account binds.

#include <cstdint>
#include <optional>
#include <string>

#include "zel_rivo_base/zel/rpc_types.h"

namespace zel_rivo_base::zel {

// A row of "zelhallenge" (account "zel.token"): one storage order.
struct ZELChallengeInfo {
  uint64_t order_id = 0;
  std::string pre_merkle_root;
  uint64_t pre_data_block_count = 0;
  std::string merkle_root;
  uint64_t data_block_count = 0;
  std::string merkle_submitter;
  uint64_t data_id = 0;
  std::string hash_data;
  uint64_t challenge_times = 0;
  std::string nonce;
  uint32_t state = 0;
  std::string challenge_date;
  static const json::RecordDesc& json_desc();
};

// A row of "accountmap" (account "tolmaddrinfo").
struct TolmAccount {
  std::string account;
  std::string address;  // the JSON text of a TolmInfo
  static const json::RecordDesc& json_desc();
};

// The object-network address an account binds.
struct TolmInfo {
  std::string addr;
  std::optional<std::string> http;
  std::optional<uint64_t> v;
  std::optional<std::string> mid;
  static const json::RecordDesc& json_desc();
};

// Compact JSON in declared order; absent optional members are left out.
std::string to_json(const TolmInfo& info);
std::string to_json(const ZELChallengeInfo& row);
std::string to_json(const GetTableRowsResult<ZELChallengeInfo>& result);

}  // namespace zel_rivo_base::zel
