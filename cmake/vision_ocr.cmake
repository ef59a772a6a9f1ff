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

# The Chinese characters written in one form only, made from the Unicode Han
# database (Debian: unicode-data).
find_file(TS_UNIHAN_VARIANTS NAMES Unihan_Variants.txt.bz2 Unihan_Variants.txt
  PATHS /usr/share/unicode NO_DEFAULT_PATH)
find_file(TS_UNIHAN_MAPPINGS NAMES Unihan_OtherMappings.txt.bz2 Unihan_OtherMappings.txt
  PATHS /usr/share/unicode NO_DEFAULT_PATH)
if(NOT TS_UNIHAN_VARIANTS OR NOT TS_UNIHAN_MAPPINGS)
  message(FATAL_ERROR "The Unicode Han database was not found (scripts/setup installs unicode-data)")
endif()
set(TS_CHINESE_FORMS ${CMAKE_BINARY_DIR}/generated/chinese_forms_table.inc)
add_custom_command(
  OUTPUT ${TS_CHINESE_FORMS}
  COMMAND /usr/bin/python3 -B ${VISION_OCR_DIR}/make_chinese_forms.py ${TS_UNIHAN_VARIANTS}
          ${TS_UNIHAN_MAPPINGS} ${TS_CHINESE_FORMS}
  DEPENDS ${VISION_OCR_DIR}/make_chinese_forms.py ${TS_UNIHAN_VARIANTS} ${TS_UNIHAN_MAPPINGS}
  COMMENT "Making the table of one-form Chinese characters"
  VERBATIM)

add_library(vision_ocr_logic STATIC
  ${VISION_OCR_DIR}/text_measures.cpp ${VISION_OCR_DIR}/records.cpp ${VISION_OCR_DIR}/recognition.cpp
  ${VISION_OCR_DIR}/live_text.cpp ${VISION_OCR_DIR}/per_image.cpp ${VISION_OCR_DIR}/language_choice.cpp
  ${VISION_OCR_DIR}/latin_language.cpp ${VISION_OCR_DIR}/chinese_forms.cpp ${TS_CHINESE_FORMS}
  ${CMAKE_SOURCE_DIR}/src/util/text.cpp)
target_include_directories(vision_ocr_logic PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_include_directories(vision_ocr_logic PRIVATE ${CMAKE_BINARY_DIR}/generated)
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
# The table's test reads the database it was made from.
cmake_language(DEFER CALL target_compile_definitions test_vision_ocr PRIVATE
  TS_UNIHAN_VARIANTS="${TS_UNIHAN_VARIANTS}" TS_UNIHAN_MAPPINGS="${TS_UNIHAN_MAPPINGS}")
# Region OCR's tests tell the Chinese forms apart.
cmake_language(DEFER CALL target_link_libraries test_local_ocr PRIVATE vision_ocr_logic)

# The tool's benchmarks (made by cmake/bench.cmake) read with Tesseract directly.
cmake_language(DEFER CALL target_link_libraries bench_vision_ocr PRIVATE vision_ocr_tesseract)
cmake_language(DEFER CALL target_compile_definitions bench_vision_ocr PRIVATE TS_TESSDATA_DIR="${TS_TESSDATA_DIR}")
cmake_language(DEFER CALL target_link_libraries bench_ocr_scans PRIVATE vision_ocr_logic)
