# ts-vision-ocr: the OCR tool the document engine runs on page images
# (Tesseract 5 and Leptonica). It links only the repository's UTF-8 text
# helpers (src/util/text.cpp, standard library only); its
# decisions live in vision_ocr_logic, which tests/vision_ocr links with fakes
# in place of Tesseract. Built beside the program, which names it to the
# engine at start (TS_VISION_OCR).
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
find_path(TS_TESSDATA_DIR eng.traineddata
  PATHS /usr/share/tesseract-ocr/5/tessdata /usr/share/tesseract-ocr/4.00/tessdata /usr/share/tessdata
  NO_DEFAULT_PATH)
if(NOT TS_TESSDATA_DIR)
  message(FATAL_ERROR "Tesseract language data not found (scripts/setup installs tesseract-ocr-eng)")
endif()

set(VISION_OCR_DIR ${CMAKE_SOURCE_DIR}/vision-ocr)
add_library(vision_ocr_logic STATIC
  ${VISION_OCR_DIR}/text_measures.cpp ${VISION_OCR_DIR}/records.cpp ${VISION_OCR_DIR}/recognition.cpp
  ${VISION_OCR_DIR}/live_text.cpp ${VISION_OCR_DIR}/per_image.cpp ${VISION_OCR_DIR}/language_choice.cpp
  ${VISION_OCR_DIR}/latin_language.cpp   ${CMAKE_SOURCE_DIR}/src/util/text.cpp)
target_include_directories(vision_ocr_logic PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vision_ocr_logic PUBLIC nlohmann_json::nlohmann_json)
target_compile_definitions(vision_ocr_logic PRIVATE TS_VISION_OCR_ARCH="${CMAKE_SYSTEM_PROCESSOR}")

# The Tesseract and Leptonica layer, shared by the tool, its tests and benchmarks.
add_library(vision_ocr_tesseract STATIC ${VISION_OCR_DIR}/tesseract_readers.cpp
  ${VISION_OCR_DIR}/tesseract_page_texts.cpp ${VISION_OCR_DIR}/page_image.cpp)
target_link_libraries(vision_ocr_tesseract PUBLIC vision_ocr_logic PkgConfig::TESSERACT)

add_executable(ts-vision-ocr ${VISION_OCR_DIR}/main.cpp)
target_link_libraries(ts-vision-ocr PRIVATE vision_ocr_tesseract)
target_compile_definitions(ts-vision-ocr PRIVATE TS_TESSDATA_DIR="${TS_TESSDATA_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/bundled_tool.cmake)
tessorin_bundled_tool(ts-vision-ocr TS_VISION_OCR)
# The tests also reach the Tesseract layer's own image handling.
cmake_language(DEFER CALL target_link_libraries test_vision_ocr PRIVATE vision_ocr_tesseract)

# The tool's benchmarks (made by cmake/bench.cmake) read with Tesseract directly.
cmake_language(DEFER CALL target_link_libraries bench_vision_ocr PRIVATE vision_ocr_tesseract)
cmake_language(DEFER CALL target_compile_definitions bench_vision_ocr PRIVATE TS_TESSDATA_DIR="${TS_TESSDATA_DIR}")
cmake_language(DEFER CALL target_link_libraries bench_ocr_scans PRIVATE vision_ocr_logic)
