# Shared compile settings and the component helper.
#
#   tolm_component(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_LABELS <labels>])
#
# builds library <name> from every *.cpp below the calling folder except the
# *_test.cpp files, which become the one GoogleTest binary <name>_tests, and
# the *_main.cpp files, the entries of the component's programs. Public
# headers live in include/ of the component.

add_library(tolm_warnings INTERFACE)
target_compile_options(tolm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  # Asio's coroutine frames come from its own recycling allocator (aligned_alloc
  # underneath) and go back through its operator delete to the same allocator;
  # GCC 12's optimiser sees only the aligned_alloc and the delete and warns.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  $<$<BOOL:${TOLM_WERROR}>:-Werror>)
# Source paths in __FILE__ (log records, NotSupport texts) are relative to the
# tree, so they read the same on every machine and keep ccache hits.
# ccache's base-dir rewriting hands the compiler relative paths, so the
# relative form of the source dir is mapped as well.
file(RELATIVE_PATH _tolm_src_rel ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" _tolm_src_rel "${_tolm_src_rel}")
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(_tolm_src_rel)
  add_compile_options(-fmacro-prefix-map=${_tolm_src_rel}/=)
endif()

if(TOLM_FUZZ)
  # Coverage feedback from every library the targets call, not only from the
  # target's own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TOLM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Clang 14's function sanitizer cannot emit coroutine frames with debug
  # info ("Cannot represent a difference across sections").
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitized build is what CI compiles cold, and most of a compile there
# is the back end: full debug info costs about 40 % of it where ASan's and
# UBSan's reports need only files and lines (a debugger session wants the
# default preset), so the libraries keep -O1 with line tables alone.
if(TOLM_SANITIZE AND NOT TOLM_FUZZ)
  add_compile_options($<IF:$<CXX_COMPILER_ID:Clang>,-gline-tables-only,-g1>)
  # CI builds the whole tree on a machine whose disk is not ours to size:
  # compressed debug sections roughly halve the objects and programs.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Thin archives keep each library's objects once instead of twice (nothing
# installs the libraries, so they never leave the build tree).
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

#   tolm_driver(<target> [NO_SANITIZE])
#
# A test, replay or bench program's own code drives the libraries, which is
# where the checks that matter run: in the sanitized build it compiles
# without optimisation (a quarter of the time at -O1 for a test file of
# many cases), and with NO_SANITIZE without the sanitizers for programs
# that ctest only runs briefly. It still links their runtime, which the
# libraries need.
function(tolm_driver target)
  cmake_parse_arguments(ARG "NO_SANITIZE" "" "" ${ARGN})
  if(TOLM_SANITIZE AND NOT TOLM_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
    if(ARG_NO_SANITIZE)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
  endif()
endfunction()

function(tolm_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER _srcs EXCLUDE REGEX "_main\\.cpp$")
  set(_tests ${_all})
  list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
  list(SORT _srcs)
  list(SORT _tests)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    set_property(GLOBAL APPEND PROPERTY TOLM_COMPONENTS ${name})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tolm_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TOLM_BUILD_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main tolm_warnings)
    tolm_driver(${name}_tests)
    gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
