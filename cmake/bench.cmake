# Benchmarks: bench/<name>_bench.cpp becomes bench_<name>, built only when
# asked for by name (never by `all` or scripts/test). bench/run builds one
# optimised and runs it.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
# Test helpers a benchmark reuses.
set(bench_native_doc_extra ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
set(bench_court_audio_extra ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_bench$" "" name ${stem})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${src} ${bench_${name}_extra})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_${name} PRIVATE TESSORIN_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  target_link_libraries(bench_${name} PRIVATE tessorin_core)
endforeach()
