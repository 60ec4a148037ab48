# Writes one batch file of TOLM_UNITY: cmake -DOUT=<file> -DROOT=<tree>
# -DSOURCES=<a|b|...> -P UnityBatch.cmake. Run at build time, whenever one
# of the batch's sources changed (which recompiles the batch anyway).
#
# Most files name their own log target `kTarget`; in a batch each keeps its
# own under a name of its own.
string(REPLACE "|" ";" _sources "${SOURCES}")
set(_content "")
set(_i 0)
foreach(_src IN LISTS _sources)
  file(RELATIVE_PATH _rel "${ROOT}" "${_src}")
  file(STRINGS "${_src}" _own REGEX "constexpr [a-z_:]+ kTarget =")
  if(_own)
    string(APPEND _content "#define kTarget kTarget_${_i}\n#include \"${_rel}\"\n#undef kTarget\n")
  else()
    string(APPEND _content "#include \"${_rel}\"\n")
  endif()
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}" "${_content}")
