#pragma once
// The process's open-file limit, which every socket, chunk file, database
// connection and log file counts against. A daemon raises it to what the
// system allows at start, and sizes its connection cap under it so that
// idle clients alone cannot take every descriptor.

#include <cstddef>
#include <cstdint>

namespace tolm_asio {

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit in force
// afterwards (unchanged when raising is refused).
uint64_t raise_open_file_limit();
// The soft RLIMIT_NOFILE now.
uint64_t open_file_limit();
// A cap on HTTP connections under an open-file limit: half of it, leaving
// the other half to the rest of the process, at least 16 and at most
// `ceiling`.
size_t connection_cap_for(uint64_t open_file_limit, size_t ceiling = 1024);

}  // namespace tolm_asio
