#pragma once
// The storage chain's RPC: one POST of a JSON object per call, under the
// server's base address, each inside the attempt loop of http_helper.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel_rivo_base/zel/http_helper.h"
#include "zel_rivo_base/zel/rpc_types.h"

namespace zel_rivo_base::zel {

struct PushTransactionArgs {
  std::vector<std::string> signatures;
  std::vector<uint8_t> serialized_transaction;
  std::optional<std::vector<uint8_t>> serialized_context_free_data;
  std::optional<uint8_t> compression;  // 1: serialized_transaction is compressed
};

// A contract account's ABI in the chain's packed form.
struct BinaryAbi {
  std::string account_name;
  std::vector<uint8_t> abi;
};

class ZelRpc {
 public:
  // `server` is the chain's base address; one trailing "/" is dropped.
  // `options` carry the HTTP client's settings (a private chain's CA file).
  explicit ZelRpc(std::string server, tolm_asio::HttpClientOptions options = {});

  const std::string& server() const { return server_; }
  const tolm_asio::HttpClientOptions& http_options() const { return options_; }

  Task<HalvoResult<GetInfoResult>> get_info() const;
  Task<HalvoResult<GetBlockInfoResult>> get_block_info(int64_t block_num) const;
  Task<HalvoResult<GetBlockResult>> get_block(std::string block_num_or_id) const;
  Task<HalvoResult<GetBlockHeaderStateResult>> get_block_header_state(
      std::string block_num_or_id) const;
  Task<HalvoResult<GetRawAbiResult>> get_raw_abi(std::string account_name) const;
  Task<HalvoResult<TransactResult>> push_transaction(PushTransactionArgs args) const;
  Task<HalvoResult<ReadOnlyTransactResult>> push_ro_transaction(
      std::vector<std::string> signatures, std::vector<uint8_t> serialized_transaction,
      std::optional<uint8_t> compression, bool return_failure_traces) const;

  // get_raw_abi, then the base64 text decoded.
  Task<HalvoResult<BinaryAbi>> get_binary_abi(std::string account_name) const;

  template <class Row>
  Task<HalvoResult<GetTableRowsResult<Row>>> get_table_rows(GetTableRowsParams params) const {
    GetTableRowsResult<Row> out;
    HALVO_CO_CHECK(co_await table_rows(to_json(params), GetTableRowsResult<Row>::json_desc(), &out));
    co_return out;
  }

  // The JSON bodies of the calls, as sent.
  static std::string push_transaction_body(const PushTransactionArgs& args);
  static std::string push_ro_transaction_body(const std::vector<std::string>& signatures,
                                              const std::vector<uint8_t>& serialized_transaction,
                                              std::optional<uint8_t> compression,
                                              bool return_failure_traces);

 private:
  Task<HalvoResult<void>> call(std::string path, std::string body, const json::RecordDesc& desc,
                               void* record, std::string operation) const;
  Task<HalvoResult<void>> table_rows(std::string body, const json::RecordDesc& desc,
                                     void* record) const;

  std::string server_;
  tolm_asio::HttpClientOptions options_;
};

// Standard base64 (RFC 4648) with padding; InvalidData with a reason.
[[nodiscard]] HalvoResult<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace zel_rivo_base::zel
