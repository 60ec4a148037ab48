#pragma once
// A contract's ABI read from the chain's packed form, and the chain's time
// point texts. The ABI is kept, not interpreted: actions are packed by fixed
// code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_base::zel {

using tolm_base::HalvoResult;

struct TypeDef {
  std::string new_type_name;
  std::string type;
};

struct FieldDef {
  std::string name;
  std::string type;
};

struct StructDef {
  std::string name;
  std::string base;
  std::vector<FieldDef> fields;
};

struct ActionDef {
  std::string name;
  std::string type;
  std::string ricardian_contract;
};

struct TableDef {
  std::string name;
  std::string index_type;
  std::vector<std::string> key_names;
  std::vector<std::string> key_types;
  std::string type;
};

struct ClausePair {
  std::string id;
  std::string body;
};

struct ErrorMessage {
  uint64_t error_code = 0;
  std::string error_msg;
};

struct AbiExtension {
  uint16_t tag = 0;
  std::vector<uint8_t> value;
};

struct VariantDef {
  std::string name;
  std::vector<std::string> types;
};

struct ActionResultDef {
  std::string name;
  std::string result_type;
};

// Version 1.x ABI. The sections after `abi_extensions` are present only when
// the data reaches them. A key-value table section that may follow is not
// read: nothing uses it, and its bytes are ignored like any others after the
// last section read.
struct AbiDef {
  std::string version;
  std::vector<TypeDef> types;
  std::vector<StructDef> structs;
  std::vector<ActionDef> actions;
  std::vector<TableDef> tables;
  std::vector<ClausePair> ricardian_clauses;
  std::vector<ErrorMessage> error_messages;
  std::vector<AbiExtension> abi_extensions;
  std::optional<std::vector<VariantDef>> variants;
  std::optional<std::vector<ActionResultDef>> action_results;

  [[nodiscard]] static HalvoResult<AbiDef> from_bytes(std::span<const uint8_t> bytes);
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]" in UTC, without a zone, to Unix seconds
// (the fraction is dropped).
[[nodiscard]] HalvoResult<int64_t> parse_time_point_sec(std::string_view text);
// Unix seconds to "YYYY-MM-DDTHH:MM:SS"; fails for years outside 0000-9999.
[[nodiscard]] HalvoResult<std::string> format_time_point_sec(int64_t seconds);
// Characters 7-8, 5-6, 3-4, 1-2 of a text of at least 8 characters: the
// little-endian reading of 4 big-endian hex bytes.
[[nodiscard]] HalvoResult<std::string> reverse_hex_bytes(std::string_view text);

}  // namespace zel_rivo_base::zel
