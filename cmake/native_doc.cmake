# Spreadsheet and text decoding: ZIP containers (libarchive), XML (expat),
# legacy encodings (ICU).
pkg_check_modules(NATIVE_DOC_DEPS REQUIRED IMPORTED_TARGET libarchive expat icu-uc)
target_link_libraries(tessorin_core PUBLIC PkgConfig::NATIVE_DOC_DEPS)

# Fuzz targets (clang + libFuzzer) are built only on request: scripts/fuzz
# configures its own build folder.
option(TESSORIN_NATIVE_DOC_FUZZ "Build the native_doc fuzz targets (clang only)" OFF)
if(TESSORIN_NATIVE_DOC_FUZZ)
  foreach(target xlsx xls xlsb ods delimited text)
    add_executable(fuzz_native_doc_${target} ${CMAKE_SOURCE_DIR}/tests/fuzz/native_doc/fuzz_${target}.cpp
                   ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
    target_include_directories(fuzz_native_doc_${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(fuzz_native_doc_${target} PRIVATE
      TESSORIN_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
    target_compile_options(fuzz_native_doc_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_native_doc_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_native_doc_${target} PRIVATE tessorin_core)
  endforeach()
endif()
