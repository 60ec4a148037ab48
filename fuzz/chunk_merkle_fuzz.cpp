// A chunk_merkle row as read back from the database: the root's text and the
// stored node bytes, opened as a chunk tree for a chunk size. Any bytes
// decode or fail cleanly; a tree that opens addresses only its own bytes,
// and refolding its lowest stored layer gives its stored root.
//
// Input: 4 bytes chunk size (big-endian, its leaf count bounded to keep runs
// fast), 1 byte root text length, the root text, the node bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_quiet_log.h"
#include "zel_revev/merkle/merkle_tree.h"
#include "zel_revev/mysql_store/chunk_merkle.h"

using zel_revev::merkle::MerkleTree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  if (size < 5) return 0;
  const uint32_t chunk_size = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  const size_t text_len = data[4];
  if (size < 5 + text_len) return 0;
  std::optional<std::string_view> text;
  if (text_len != 0xff) text = std::string_view(reinterpret_cast<const char*>(data + 5), text_len);
  std::vector<uint8_t> nodes(data + 5 + text_len, data + size);
  auto rec = zel_revev::mysql_store::decode_chunk_merkle_row(text, nodes);
  if (!rec) return 0;

  const uint64_t leaves = (chunk_size >> 10) % 70000;
  const size_t stored = rec->merkle_data.size();
  auto tree = MerkleTree::from_data(leaves, std::move(rec->merkle_data));
  if (!tree) return 0;
  const uint16_t start = tree->start_layer();
  const auto& layers = tree->layers();
  const uint64_t held = (layers.back().start + 1 - tree->start_index()) * 32;
  if (held > stored || start >= layers.size() || layers[start].start != tree->start_index()) std::abort();
  for (uint16_t l = 0; l < layers.size(); ++l) {
    const bool below = l < start;
    if (tree->get_node(l, 0).ok() == below) std::abort();
    if (tree->get_node(l, layers[l].count - 1).ok() == below) std::abort();
    if (tree->get_node(l, layers[l].count).ok()) std::abort();
  }
  if (tree->node_count(static_cast<uint16_t>(layers.size())).ok()) std::abort();
  auto upper = tree->get_layer(start);
  if (!upper || upper->size() != held) std::abort();
  auto top = tree->get_node(static_cast<uint16_t>(layers.size() - 1), 0);
  std::vector<uint8_t> root(top->begin(), top->end());
  auto refold = tree->build_upper_layers(start);
  if (!refold) std::abort();
  auto after = tree->get_node(static_cast<uint16_t>(layers.size() - 1), 0);
  if (std::memcmp(after->data(), refold->as_array().data(), 32) != 0) std::abort();
  if (layers.size() - 1 == start && std::memcmp(root.data(), refold->as_array().data(), 32) != 0) std::abort();
  return 0;
}
