# ts-pdf-words: the text layer of a PDF's pages in reading order, from
# poppler's text device (Debian: libpoppler-private-dev), for the document
# engine. Built beside the program, which names it to the
# engine at start (TS_PDF_WORDS).
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler)
# Of the repository it takes only the UTF-8 text helpers (standard library only).
add_executable(ts-pdf-words ${CMAKE_SOURCE_DIR}/pdf-words/ts_pdf_words.cpp ${CMAKE_SOURCE_DIR}/pdf-words/reading_order.cpp
               ${CMAKE_SOURCE_DIR}/src/util/text.cpp)
target_include_directories(ts-pdf-words PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ts-pdf-words PRIVATE PkgConfig::POPPLER)

include(${CMAKE_CURRENT_LIST_DIR}/bundled_tool.cmake)
tessorin_bundled_tool(ts-pdf-words TS_PDF_WORDS)
