# kv_add_test(<name> SOURCES <files...> LIBRARIES <targets...>)
# One Qt Test executable registered with CTest. Every test links the test environment (tests/support), which
# gives it a temporary settings file, hive folders and home folder of its own before it starts, whether ctest or
# a person starts it; widget tests run on the offscreen platform.
function(kv_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kv_test_environment Qt6::Test ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
    TIMEOUT 300)
endfunction()
