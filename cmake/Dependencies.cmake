# Every outside library the project links, found once here.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url stacktrace_backtrace)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(spdlog REQUIRED CONFIG)
find_package(tomlplusplus REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
# Multi-buffer SHA-256 for merkle leaves (Debian ships no pkg-config file).
find_path(IPSEC_MB_INCLUDE_DIR intel-ipsec-mb.h REQUIRED)
find_library(IPSEC_MB_LIBRARY IPSec_MB REQUIRED)
add_library(IPSecMB::IPSecMB UNKNOWN IMPORTED)
set_target_properties(IPSecMB::IPSecMB PROPERTIES IMPORTED_LOCATION ${IPSEC_MB_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${IPSEC_MB_INCLUDE_DIR})
# Test-support libraries link GoogleTest even when no test binary is built.
find_package(GTest REQUIRED)
if(TOLM_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
