# cmake -DTEST_PRESET=<name> -P scripts/preset_of.cmake prints the configure
# preset that test preset runs on, and nothing when there is no such test
# preset (scripts/test.sh refuses it before building).
file(READ "${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json" _json)
string(JSON _count LENGTH "${_json}" testPresets)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _name GET "${_json}" testPresets ${_i} name)
  if(_name STREQUAL TEST_PRESET)
    string(JSON _configure GET "${_json}" testPresets ${_i} configurePreset)
    message(NOTICE "${_configure}")
    return()
  endif()
endforeach()
