# kv_add_test(<name> [PRIVATE_NETWORK] SOURCES <files...> LIBRARIES <targets...>)
# One Qt Test executable registered with CTest. Every test links the test environment (tests/support), which
# gives it a temporary settings file, hive folders and home folder of its own before it starts, whether ctest or
# a person starts it, and the settings writer (tests/support/SettingsWriter.h); widget tests run on the
# offscreen platform. PRIVATE_NETWORK runs the test in a network namespace of its own
# (tests/support/private-network.sh); a test that finds none there reports itself skipped.
function(kv_add_test name)
  cmake_parse_arguments(ARG "PRIVATE_NETWORK" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kv_test_environment settingswriter Qt6::Test ${ARG_LIBRARIES})
  if(ARG_PRIVATE_NETWORK)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/private-network.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP   : [A-Za-z]+::initTestCase")
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8"
    TIMEOUT 300)
endfunction()
