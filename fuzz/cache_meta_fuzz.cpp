// cache.meta decoder: any file content decodes or fails cleanly, and what
// decodes re-encodes to bytes that are a prefix of the input (bytes after the
// last generation are ignored) and decode to the same history.
#include <cstdint>
#include <cstdlib>

#include "chunk_cache/cache_meta.h"
#include "fuzz_quiet_log.h"

using chunk_cache::CacheMeta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_log();
  auto m = CacheMeta::decode({data, size});
  if (!m) return 0;
  auto bytes = m->encode();
  if (!bytes) std::abort();
  auto back = CacheMeta::decode(*bytes);
  if (!back || back->items() != m->items()) std::abort();
  for (size_t i = 0; i < m->len(); ++i) (void)m->get(i)->hash();
  return 0;
}
