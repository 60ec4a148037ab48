# Writes one batch file: cmake -DOUT=<file> -DROOT=<tree> -DBUILD=<build tree>
# -DSOURCES=<a|b|...> [-DDEFINES=<d|d|...>] [-DWRAP=ON] -P UnityBatch.cmake. Run at build time,
# whenever one of the batch's sources changed (which recompiles the batch
# anyway), so what it reads of the files is always current.
#
# DEFINES holds, per source, a NAME=VALUE defined around that file alone (or
# nothing). Every build compiles these batches, so each source meets the
# same neighbours in every preset.
#
# Plain batches (libraries and tests) hold the files' texts one after the
# other (see below).
#
# Wrapped batches (the fuzz targets and the benchmarks, whose files define
# nothing a header declares) put each file's text in a namespace of its own,
# so its helpers, aliases and using-directives stay its own; the headers the
# files include come first, outside those namespaces (they are all guarded,
# so a file's own includes find them already read).
string(REPLACE "|" ";" _sources "${SOURCES}")
string(REPLACE "|" ";" _defines "${DEFINES}")
list(LENGTH _sources _count)
set(_heads "")
set(_bodies "")
set(_i 0)
while(_i LESS _count)
  list(GET _sources ${_i} _src)
  set(_define "")
  if(_defines)
    list(GET _defines ${_i} _define)
    if(_define STREQUAL "-")
      set(_define "")
    endif()
  endif()
  file(RELATIVE_PATH _rel "${ROOT}" "${_src}")
  get_filename_component(_dir "${_src}" DIRECTORY)
  set(_open "")
  set(_close "")
  if(_define MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
    string(APPEND _open "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
    string(PREPEND _close "#undef ${CMAKE_MATCH_1}\n")
  endif()
  if(WRAP)
    file(STRINGS "${_src}" _includes REGEX "^#include ")
    foreach(_inc IN LISTS _includes)
      if(_inc MATCHES "^#include \"([^\"]+)\"")
        # A quoted include is read beside its file first.
        set(_path "${_dir}/${CMAKE_MATCH_1}")
        if(EXISTS "${_path}")
          cmake_path(NORMAL_PATH _path)
          file(RELATIVE_PATH _path_rel "${ROOT}" "${_path}")
          set(_inc "#include \"${_path_rel}\"")
        endif()
      endif()
      list(APPEND _heads "${_inc}")
    endforeach()
    string(MAKE_C_IDENTIFIER "${_rel}" _ns)
    string(APPEND _open "namespace tolm_unity_${_ns} {\n")
    string(PREPEND _close "}  // namespace tolm_unity_${_ns}\n")
  else()
    # The file's text itself, so that what it keeps to itself gets a
    # namespace of its own: each `namespace {` opens the file's own named
    # namespace instead, which a using-directive makes visible where the
    # unnamed one was. A name the file uses outside that block and an earlier
    # file of the batch declares too is ambiguous there (a compile error, in
    # every build alike); its log target `kTarget`, used all over, is renamed
    # for it alone. Quoted includes name their header relative to the tree,
    # and #line keeps diagnostics, __FILE__ and debug info on the source.
    file(READ "${_src}" _text)
    string(REGEX MATCHALL "#include \"[^\"]+\"" _quoted "${_text}")
    list(REMOVE_DUPLICATES _quoted)
    foreach(_inc IN LISTS _quoted)
      string(REGEX REPLACE "^#include \"([^\"]+)\"$" "\\1" _name "${_inc}")
      set(_path "${_dir}/${_name}")
      if(EXISTS "${_path}")
        cmake_path(NORMAL_PATH _path)
        file(RELATIVE_PATH _path_rel "${ROOT}" "${_path}")
        string(REPLACE "${_inc}" "#include \"${_path_rel}\"" _text "${_text}")
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${_rel}" _ns)
    set(_ns "tolm_unity_${_ns}")
    string(REPLACE "namespace {" "namespace ${_ns} {} using namespace ${_ns}; namespace ${_ns} {" _text "${_text}")
    if(_text MATCHES "constexpr [a-z_:]+ kTarget =")
      string(APPEND _open "#define kTarget kTarget_${_i}\n")
      string(PREPEND _close "#undef kTarget\n")
    endif()
    file(RELATIVE_PATH _line_path "${BUILD}" "${_src}")
    string(APPEND _bodies "${_open}#line 1 \"${_line_path}\"\n${_text}\n${_close}")
    math(EXPR _i "${_i} + 1")
    continue()
  endif()
  string(APPEND _bodies "${_open}#include \"${_rel}\"\n${_close}")
  math(EXPR _i "${_i} + 1")
endwhile()
set(_content "")
if(_heads)
  list(REMOVE_DUPLICATES _heads)
  list(JOIN _heads "\n" _content)
  string(APPEND _content "\n")
endif()
string(APPEND _content "${_bodies}")
# Written only when it changed, so a touched source that leaves the batch's
# text alone recompiles it once, not twice.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_content}")
