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
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()

# The sanitized build is what CI compiles cold, and most of a compile there
# is the back end: full debug info costs about 40 % of it where ASan's and
# UBSan's reports need only files and lines (a debugger session wants the
# default preset), so the objects keep line tables alone. The sanitized
# preset compiles the libraries without optimisation too: at -O1 they took
# twice the time (112 s against 44 s for the largest batch, about 1000 s of
# CPU over the tree), and the suite, which mostly waits on sockets, timers
# and the database, runs about a third longer for it (100 s against 134 s
# on two cores).
if(TOLM_SANITIZE AND NOT TOLM_FUZZ)
  add_compile_options(-gline-tables-only)
  # CI builds the whole tree on a machine whose disk is not ours to size:
  # compressed debug sections roughly halve the objects and programs.
  add_compile_options(-gz)
  add_link_options(-gz)
  # ctest starts every test case as a process of its own, some 1800 of
  # them: as position-dependent programs the sanitized test programs start
  # in 0.07 s of CPU instead of 0.10 s, the dynamic loader no longer
  # relocating the million pointers of their instrumented globals.
  add_link_options(-no-pie)
endif()

# lld links a test program about three times as fast as GNU ld (2.0 s
# against 5.9 s of CPU for the largest; a fuzz or bench program 0.5 s
# against 1.6 s), and a cold build links some seventy programs.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOLM_HAVE_LLD)
if(TOLM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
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

# A cold build spends most of its time on what every source of a component
# repeats: parsing the same headers, and optimising and emitting the same
# inline functions and template instances (coroutine frames, results,
# codecs), once per file. So every build, the shipped one and CI's alike,
# compiles a target's sources in batches, one translation unit a batch
# (about 40 % less work over the tree than each file alone), and a source
# meets the same neighbours in every preset.
#
# Batches are made by folder, so that a new file changes only its own
# folder's batch: the files of one folder form a batch; a folder of fewer
# than TOLM_UNITY_MIN_FOLDER files joins its parent's (a file or two compiled
# alone would parse everything they include for themselves); a folder of
# more than TOLM_UNITY_BATCH files is split evenly in name order. The batch
# files name their sources relative to the tree, so they read the same in
# every clone and keep compiler-cache hits; files with flags of their own
# are compiled alone. -DTOLM_UNITY=OFF compiles each file alone, which
# rebuilds quicker after an edit of one file; nothing ships or is tested so.
option(TOLM_UNITY "Compile each target's sources in batches by folder, one translation unit a batch" ON)
set(TOLM_UNITY_BATCH 12 CACHE STRING "Most sources in one batch")
set(TOLM_UNITY_MIN_FOLDER 4 CACHE STRING "A folder of fewer sources joins its parent folder's batch")
set(_TOLM_UNITY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/UnityBatch.cmake)

function(_tolm_folder_depth key out)
  if(key STREQUAL ".")
    set(${out} 0 PARENT_SCOPE)
  else()
    string(REGEX MATCHALL "/" _slashes "${key}")
    list(LENGTH _slashes _n)
    math(EXPR _n "${_n} + 1")
    set(${out} ${_n} PARENT_SCOPE)
  endif()
endfunction()

#   tolm_unity(<target> [WRAP] [MAX_FILES <n>])
#
# Batches the target's sources below the calling folder. WRAP puts each
# file in a namespace of its own (for files that define nothing a header
# declares: fuzz targets, benchmarks). A source may carry TOLM_UNITY_DEFINE
# (NAME=VALUE), defined around it alone inside its batch.
function(tolm_unity target)
  cmake_parse_arguments(ARG "WRAP" "MAX_FILES" "" ${ARGN})
  if(NOT ARG_MAX_FILES)
    set(ARG_MAX_FILES ${TOLM_UNITY_BATCH})
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_keys "")
  set(_deepest 0)
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$" OR NOT IS_ABSOLUTE "${_src}")
      continue()
    endif()
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${_src}" NORMALIZE _inside)
    if(NOT _inside)
      continue()
    endif()
    get_source_file_property(_opts "${_src}" COMPILE_OPTIONS)
    get_source_file_property(_defs "${_src}" COMPILE_DEFINITIONS)
    get_source_file_property(_skip "${_src}" SKIP_UNITY_BUILD_INCLUSION)
    if(_opts OR _defs OR _skip)
      continue()
    endif()
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} "${_src}")
    get_filename_component(_key "${_rel}" DIRECTORY)
    if(_key STREQUAL "")
      # The folder itself: a list cannot hold an empty key.
      set(_key ".")
    endif()
    string(MAKE_C_IDENTIFIER "_${_key}" _var)
    if(NOT DEFINED _files${_var})
      list(APPEND _keys "${_key}")
      set(_files${_var} "")
    endif()
    list(APPEND _files${_var} "${_src}")
    _tolm_folder_depth("${_key}" _depth)
    if(_depth GREATER _deepest)
      set(_deepest ${_depth})
    endif()
  endforeach()
  # Small folders into their parents, the deepest first, so that a parent
  # counts what its small children brought it before its own turn.
  set(_depth ${_deepest})
  while(_depth GREATER 0)
    foreach(_key IN LISTS _keys)
      _tolm_folder_depth("${_key}" _d)
      string(MAKE_C_IDENTIFIER "_${_key}" _var)
      list(LENGTH _files${_var} _n)
      if(NOT _d EQUAL _depth OR _n EQUAL 0 OR NOT _n LESS TOLM_UNITY_MIN_FOLDER)
        continue()
      endif()
      get_filename_component(_parent "${_key}" DIRECTORY)
      if(_parent STREQUAL "")
        set(_parent ".")
      endif()
      string(MAKE_C_IDENTIFIER "_${_parent}" _pvar)
      if(NOT DEFINED _files${_pvar})
        list(APPEND _keys "${_parent}")
        set(_files${_pvar} "")
      endif()
      list(APPEND _files${_pvar} ${_files${_var}})
      set(_files${_var} "")
    endforeach()
    math(EXPR _depth "${_depth} - 1")
  endwhile()
  list(SORT _keys)
  set(_made 0)
  foreach(_key IN LISTS _keys)
    string(MAKE_C_IDENTIFIER "_${_key}" _var)
    set(_group ${_files${_var}})
    list(LENGTH _group _n)
    if(_n EQUAL 0)
      continue()
    endif()
    list(SORT _group)
    math(EXPR _parts "(${_n} + ${ARG_MAX_FILES} - 1) / ${ARG_MAX_FILES}")
    if(_key STREQUAL ".")
      string(MAKE_C_IDENTIFIER "${target}" _stem)
    else()
      string(MAKE_C_IDENTIFIER "${target}${_var}" _stem)
    endif()
    set(_part 0)
    while(_part LESS _parts)
      math(EXPR _from "${_part} * ${_n} / ${_parts}")
      math(EXPR _to "(${_part} + 1) * ${_n} / ${_parts}")
      math(EXPR _len "${_to} - ${_from}")
      list(SUBLIST _group ${_from} ${_len} _batch)
      set(_batch_defines "")
      set(_any_define "")
      foreach(_src IN LISTS _batch)
        get_source_file_property(_define "${_src}" TOLM_UNITY_DEFINE)
        if(_define)
          list(APPEND _batch_defines "${_define}")
          set(_any_define 1)
        else()
          list(APPEND _batch_defines "-")
        endif()
      endforeach()
      set(_unity ${CMAKE_CURRENT_BINARY_DIR}/unity/${_stem}_${_part}.cpp)
      list(JOIN _batch "|" _joined)
      set(_args -DOUT=${_unity} -DROOT=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR} -DSOURCES=${_joined})
      if(_any_define)
        list(JOIN _batch_defines "|" _joined_defines)
        list(APPEND _args -DDEFINES=${_joined_defines})
      endif()
      if(ARG_WRAP)
        list(APPEND _args -DWRAP=ON)
      endif()
      add_custom_command(OUTPUT ${_unity}
        COMMAND ${CMAKE_COMMAND} ${_args} -P ${_TOLM_UNITY_SCRIPT}
        DEPENDS ${_batch} ${_TOLM_UNITY_SCRIPT} VERBATIM)
      target_sources(${target} PRIVATE ${_unity})
      set_source_files_properties(${_batch} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR _part "${_part} + 1")
      set(_made 1)
    endwhile()
  endforeach()
  if(_made)
    # Found last, after every folder of the target's own, so it shadows none.
    target_compile_options(${target} PRIVATE "SHELL:-idirafter ${CMAKE_SOURCE_DIR}")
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
    # The test-support libraries (fakes, a mock chain, test databases) are
    # the tests' own code as well.
    if(name MATCHES "-(testing|test-support)$")
      tolm_driver(${name})
    endif()
    if(TOLM_UNITY)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tolm_unity ${name})")
    endif()
  else()
    add_library(${name} INTERFACE)
    # A header-only one too: the benchmarks and fuzz targets link the list.
    set_property(GLOBAL APPEND PROPERTY TOLM_COMPONENTS ${name})
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TOLM_BUILD_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main tolm_warnings)
    tolm_driver(${name}_tests)
    if(TOLM_UNITY)
      # After the component's own list, which may still set flags on a file.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tolm_unity ${name}_tests)")
    endif()
    gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
