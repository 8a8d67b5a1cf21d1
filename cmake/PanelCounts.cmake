# panel_counts(<target>): the report counts the guests' panel parts wait for
# (tests/vm/guest/panel-counts.env), as E2E_<NAME> definitions for the checks
# that expect the same numbers.
function(panel_counts target)
  set(file ${PROJECT_SOURCE_DIR}/tests/vm/guest/panel-counts.env)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^[A-Z_]+=[0-9]+")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Z_]+)=([0-9]+)" _ "${line}")
    target_compile_definitions(${target} PRIVATE E2E_${CMAKE_MATCH_1}=${CMAKE_MATCH_2})
  endforeach()
endfunction()
