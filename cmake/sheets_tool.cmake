# ts-sheets: the spreadsheet and text decoders of native_doc as a small tool
# for the document engine. It is built beside the program (the build folder),
# where the program finds it at start and names it to the engine (TS_SHEETS).
add_executable(ts-sheets ${CMAKE_SOURCE_DIR}/sheets-tool/ts_sheets.cpp)
target_link_libraries(ts-sheets PRIVATE tessorin_core)

include(${CMAKE_CURRENT_LIST_DIR}/bundled_tool.cmake)
tessorin_bundled_tool(ts-sheets TS_SHEETS)
# The import tests feed the office runner, and the document tests the
# reader, workbooks made by the test writer.
cmake_language(DEFER CALL target_sources test_import PRIVATE ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
cmake_language(DEFER CALL target_sources test_documents PRIVATE ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
