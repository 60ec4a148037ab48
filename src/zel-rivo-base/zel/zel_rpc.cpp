/*
 * Talks to a chain node by HTTP POST with JSON bodies. The typed endpoint methods build a body,
 * keep the result record in their own coroutine frame and await call(), which joins server address
 * and path and hands the request to the shared attempt loop that fills the record.
 * get_binary_abi() goes one step further and decodes the base64 text that get_raw_abi() returns.
 * The constructor sets the address and options, and the request methods are const, so one call
 * does not depend on an earlier one.
 */
#include "zel_rivo_base/zel/zel_rpc.h"

#include <openssl/evp.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "tolm_base/log/log.h"
#include "zel_rivo_base/zel/zel_error.h"

namespace zel_rivo_base::zel {
namespace {

constexpr std::string_view kTarget = "zel_rivo_base::zel::zel_rpc";
using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// Writes two digits per byte, high half first: 0x0a 0xff becomes 0aff, or 0AFF with upper set.
std::string hex_of(const std::vector<uint8_t>& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

boost::json::object push_object(const std::vector<std::string>& signatures,
                                std::optional<uint8_t> compression, std::string context_free_hex,
                                std::string trx_hex) {
  boost::json::array sigs;
  for (const auto& s : signatures) sigs.emplace_back(s);
  // The object keeps insertion order, so the order of these assignments is the member order in the
  // request body.
  boost::json::object o;
  o["signatures"] = std::move(sigs);
  // An empty optional does not equal a value, so absent gives 0, as does any number other than 1.
  o["compression"] = compression == uint8_t{1} ? 1 : 0;
  o["packed_context_free_data"] = context_free_hex;
  o["packed_trx"] = trx_hex;
  return o;
}

std::string one_member(std::string_view name, boost::json::value v) {
  boost::json::object o;
  o[name] = std::move(v);
  return json_body(o);
}

}  // namespace

// Length and symbols are checked here before OpenSSL sees the text, because EVP_DecodeBlock on its
// own tolerates white space at both ends. Refusals carry InvalidData.
HalvoResult<std::vector<uint8_t>> base64_decode(std::string_view text) {
  auto is_alpha = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (text.size() % 4 != 0) {
    return HalvoError(HalvoErrorCode::InvalidData,
                      fmt::format("invalid length {}: not a multiple of 4", text.size()));
  }
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Padding counts in the last two places, and in the second to last just when another =
    // follows. In QU=D the = at offset 2 is followed by D, so it falls through and is refused as
    // symbol 61.
    if (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=')) {
      ++pad;
      continue;
    }
    if (!is_alpha(c) || pad > 0) {
      return HalvoError(HalvoErrorCode::InvalidData,
                        fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), i));
    }
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) {
    return HalvoError(HalvoErrorCode::InvalidData, "invalid base64");
  }
  // EVP_DecodeBlock counts padded places as zero bytes: QUI= yields 3, and taking off one pad
  // leaves the two bytes of AB.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

ZelRpc::ZelRpc(std::string server, tolm_asio::HttpClientOptions options)
    : server_(std::move(server)), options_(std::move(options)) {
  if (auto w = plain_http_warning(server_, "zel_server")) TOLM_WARN(kTarget, "{}", *w);
  // The paths begin with a slash, so one trailing slash is dropped here; a second one would stay.
  // The empty check must come first because back() needs a character.
  if (!server_.empty() && server_.back() == '/') server_.pop_back();
}

// desc and record are borrowed and must stay alive until the task ends. The typed methods ensure
// this by awaiting at once with a record in their own frame. The strings are taken by value, so
// this frame owns them across the suspension.
Task<HalvoResult<void>> ZelRpc::call(std::string path, std::string body, const json::RecordDesc& desc,
                                     void* record, std::string operation) const {
  PostRequest req{server_ + path, std::move(body), "application/json"};
  co_return co_await http_post_record_with_attempts(req, options_, desc, record, operation, kTarget);
}

Task<HalvoResult<void>> ZelRpc::table_rows(std::string body, const json::RecordDesc& desc,
                                           void* record) const {
  co_return co_await call("/v1/chain/get_table_rows", std::move(body), desc, record,
                          "get_table_rows");
}

Task<HalvoResult<GetInfoResult>> ZelRpc::get_info() const {
  GetInfoResult out;
  HALVO_CO_CHECK(co_await call("/v1/chain/get_info", "{}", GetInfoResult::json_desc(), &out, "get_info"));
  co_return out;
}

Task<HalvoResult<GetBlockInfoResult>> ZelRpc::get_block_info(int64_t block_num) const {
  GetBlockInfoResult out;
  HALVO_CO_CHECK(co_await call("/v1/chain/get_block_info", one_member("block_num", block_num),
                               GetBlockInfoResult::json_desc(), &out, "get_block_info"));
  co_return out;
}

Task<HalvoResult<GetBlockResult>> ZelRpc::get_block(std::string block_num_or_id) const {
  GetBlockResult out;
  // Sent as a JSON string even when it holds a number, unlike the integer that get_block_info()
  // sends.
  HALVO_CO_CHECK(co_await call("/v1/chain/get_block",
                               one_member("block_num_or_id", boost::json::value(block_num_or_id)),
                               GetBlockResult::json_desc(), &out, "get_block"));
  co_return out;
}

Task<HalvoResult<GetBlockHeaderStateResult>> ZelRpc::get_block_header_state(
    std::string block_num_or_id) const {
  GetBlockHeaderStateResult out;
  HALVO_CO_CHECK(co_await call("/v1/chain/get_block_header_state",
                               one_member("block_num_or_id", boost::json::value(block_num_or_id)),
                               GetBlockHeaderStateResult::json_desc(), &out,
                               "get_block_header_state"));
  co_return out;
}

Task<HalvoResult<GetRawAbiResult>> ZelRpc::get_raw_abi(std::string account_name) const {
  GetRawAbiResult out;
  HALVO_CO_CHECK(co_await call("/v1/chain/get_raw_abi",
                               one_member("account_name", boost::json::value(account_name)),
                               GetRawAbiResult::json_desc(), &out, "get_raw_abi"));
  co_return out;
}

std::string ZelRpc::push_transaction_body(const PushTransactionArgs& args) {
  // Absent context free data and present but empty data both become an empty string.
  std::string cfd = args.serialized_context_free_data
                        ? hex_of(*args.serialized_context_free_data, false)
                        : std::string();
  return json_body(push_object(args.signatures, args.compression, std::move(cfd),
                               hex_of(args.serialized_transaction, false)));
}

// Unlike push_transaction_body(), this writes the transaction in upper case hex, leaves the
// context free data empty and nests the object beside the flag.
std::string ZelRpc::push_ro_transaction_body(const std::vector<std::string>& signatures,
                                             const std::vector<uint8_t>& serialized_transaction,
                                             std::optional<uint8_t> compression,
                                             bool return_failure_traces) {
  boost::json::object o;
  o["transaction"] = push_object(signatures, compression, "", hex_of(serialized_transaction, true));
  o["return_failure_traces"] = return_failure_traces;
  return json_body(o);
}

Task<HalvoResult<TransactResult>> ZelRpc::push_transaction(PushTransactionArgs args) const {
  TransactResult out;
  HALVO_CO_CHECK(co_await call("/v1/chain/push_transaction", push_transaction_body(args),
                               TransactResult::json_desc(), &out, "push_transaction"));
  co_return out;
}

Task<HalvoResult<ReadOnlyTransactResult>> ZelRpc::push_ro_transaction(
    std::vector<std::string> signatures, std::vector<uint8_t> serialized_transaction,
    std::optional<uint8_t> compression, bool return_failure_traces) const {
  ReadOnlyTransactResult out;
  HALVO_CO_CHECK(co_await call(
      "/v1/chain/push_ro_transaction",
      push_ro_transaction_body(signatures, serialized_transaction, compression, return_failure_traces),
      ReadOnlyTransactResult::json_desc(), &out, "push_ro_transaction"));
  co_return out;
}

Task<HalvoResult<BinaryAbi>> ZelRpc::get_binary_abi(std::string account_name) const {
  HALVO_CO_TRY(auto raw, co_await get_raw_abi(account_name));
  // A view into raw.abi, so raw must stay alive and unchanged while it is used.
  std::string_view text = raw.abi;
  // A stray "=" that leaves one character over is dropped.
  if (text.size() % 4 == 1 && text.back() == '=') text.remove_suffix(1);
  auto bytes = base64_decode(text);
  if (!bytes.ok()) {
    // Quotes the text as received, including a dropped "=", and reports Failed whatever code the
    // decoder gave.
    co_return ZEL_ERROR(HalvoErrorCode::Failed, kTarget,
                        fmt::format("decode {} failed. {}", raw.abi, bytes.error().msg()));
  }
  // The name is the one asked for, not the one in the answer.
  co_return BinaryAbi{std::move(account_name), std::move(*bytes)};
}

}  // namespace zel_rivo_base::zel
