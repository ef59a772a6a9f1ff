# The document engine (core/, engines/): the runtime stamp made on every
# build, the runtime folder an install puts beside the program, and the
# checks of the engine's imports and entry points.
set(TESSORIN_RUNTIME_STAMP ${CMAKE_BINARY_DIR}/runtime_stamp.txt)
add_custom_target(runtime_stamp ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${TESSORIN_RUNTIME_STAMP} -P ${CMAKE_SOURCE_DIR}/src/state/runtime_stamp.cmake
  BYPRODUCTS ${TESSORIN_RUNTIME_STAMP}
  VERBATIM)

# <prefix>/tessorin_desktop with <prefix>/runtime/{core,engines,runtime_stamp.txt},
# the layout discovery finds (src/state/discover.h).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR}/engines DESTINATION runtime
  PATTERN __pycache__ EXCLUDE PATTERN .DS_Store EXCLUDE)
install(FILES ${TESSORIN_RUNTIME_STAMP} DESTINATION runtime)
function(tessorin_engine_targets)
  install(TARGETS tessorin_desktop RUNTIME DESTINATION .)
  # The stamp test runs the stamp script itself.
  target_compile_definitions(test_state PRIVATE TESSORIN_CMAKE_COMMAND="${CMAKE_COMMAND}")
endfunction()
cmake_language(DEFER CALL tessorin_engine_targets)

add_test(NAME engine_imports
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tests/tools/engine_imports.py ${CMAKE_SOURCE_DIR})
add_test(NAME engine_entries
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tests/tools/engine_entries.py ${CMAKE_SOURCE_DIR})
