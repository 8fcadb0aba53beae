# kv_add_test(<name> SOURCES <files...> LIBRARIES <targets...>)
# One Qt Test executable registered with CTest. Widget tests run on the offscreen platform, and no test may
# read the settings of the user who runs it: each test points KORVELLAN_SETTINGS at a file of its own.
function(kv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KORVELLAN_SETTINGS=${CMAKE_CURRENT_BINARY_DIR}/${name}.ini;LC_ALL=C.UTF-8"
    TIMEOUT 300)
endfunction()
