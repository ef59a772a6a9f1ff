# The document engine (core/, engines/): the runtime stamp made on every
# build, the runtime folder an install puts beside the program, and the
# checks of the engine's imports and entry points.
set(TESSORIN_RUNTIME_STAMP ${CMAKE_BINARY_DIR}/runtime_stamp.txt)
add_custom_target(runtime_stamp ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${TESSORIN_RUNTIME_STAMP} -P ${CMAKE_SOURCE_DIR}/src/state/runtime_stamp.cmake
  BYPRODUCTS ${TESSORIN_RUNTIME_STAMP}
  VERBATIM)

# The Default_Ignorable_Code_Point table of the engine's text view
# (core/basics/text_view.py), made from Debian's unicode-data. It is written
# into core/basics/ (ignored by git): a program run from the build uses the
# checkout as its data root, the tests copy the engine from there, and the
# install below and the stamp above take it with the rest of core/.
set(TESSORIN_UNICODE_PROPERTIES /usr/share/unicode/DerivedCoreProperties.txt)
if(NOT EXISTS ${TESSORIN_UNICODE_PROPERTIES})
  message(FATAL_ERROR "${TESSORIN_UNICODE_PROPERTIES} is missing: scripts/setup installs unicode-data")
endif()
set(TESSORIN_IGNORABLE_TABLE ${CMAKE_SOURCE_DIR}/core/basics/ignorable_chars.py)
add_custom_command(
  OUTPUT ${TESSORIN_IGNORABLE_TABLE}
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/scripts/gen_ignorable_chars.py
          ${TESSORIN_UNICODE_PROPERTIES} ${TESSORIN_IGNORABLE_TABLE}
  DEPENDS ${TESSORIN_UNICODE_PROPERTIES} ${CMAKE_SOURCE_DIR}/scripts/gen_ignorable_chars.py
  COMMENT "Making the engine's table of ignorable characters"
  VERBATIM)
add_custom_target(ignorable_chars ALL DEPENDS ${TESSORIN_IGNORABLE_TABLE})
add_dependencies(runtime_stamp ignorable_chars)
# Every program of the build runs the engine from the checkout (the tests
# and the headless driver too): any one target built alone brings the table.
add_dependencies(tessorin_core ignorable_chars)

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
