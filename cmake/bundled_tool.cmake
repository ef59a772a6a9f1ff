# A command-line tool the document engine runs, shipped beside the program:
# the programs (and through the headless driver every test binary) are
# built with it, and every test hands it to the engine it runs through
# VARIABLE, as the program does at start (src/lib/bundled_tools.h).
include_guard(GLOBAL)
function(tessorin_bundled_tool target variable)
  # A deferred call reads its arguments when it runs: bind them now.
  cmake_language(EVAL CODE "
    cmake_language(DEFER CALL add_dependencies tessorin_desktop ${target})
    cmake_language(DEFER CALL add_dependencies tessorin-headless ${target})
    cmake_language(DEFER CALL tessorin_tests_use_tool ${target} ${variable})")
endfunction()
function(tessorin_tests_use_tool target variable)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "${variable}=$<TARGET_FILE:${target}>")
  endforeach()
endfunction()
