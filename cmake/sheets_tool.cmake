# ts-sheets: the spreadsheet and text decoders of native_doc as a small tool
# for the document engine. It is built beside the program (the build folder),
# where the program finds it at start and names it to the engine (TS_SHEETS).
add_executable(ts-sheets ${CMAKE_SOURCE_DIR}/sheets-tool/ts_sheets.cpp)
target_link_libraries(ts-sheets PRIVATE tessorin_core)

# The programs (and through the headless driver every test binary) are built
# with their tool; the tests hand it to the engine they run in-process.
cmake_language(DEFER CALL add_dependencies tessorin_desktop ts-sheets)
cmake_language(DEFER CALL add_dependencies tessorin-headless ts-sheets)
function(tessorin_tests_use_sheets_tool)
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TS_SHEETS=$<TARGET_FILE:ts-sheets>")
  endforeach()
endfunction()
cmake_language(DEFER CALL tessorin_tests_use_sheets_tool)
# The import tests feed the office runner workbooks made by the test writer.
cmake_language(DEFER CALL target_sources test_import PRIVATE ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
