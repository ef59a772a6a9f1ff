# Benchmarks: bench/<name>_bench.cpp, or the C++ files of a folder
# bench/<name>/, become bench_<name>. They belong to `all`, so the test build
# compiles every one (none can rot unseen); they run only by hand, optimised,
# through bench/run or bench/<name>/run. bench/lib holds what they share.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
file(GLOB BENCH_FOLDER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*/*.cpp)
set(bench_names)
foreach(src ${BENCH_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_bench$" "" name ${stem})
  list(APPEND bench_${name}_sources ${src})
  list(APPEND bench_names ${name})
endforeach()
foreach(src ${BENCH_FOLDER_SOURCES})
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(name ${dir} NAME)
  if(name STREQUAL "lib")
    continue()
  endif()
  list(APPEND bench_${name}_sources ${src})
  list(APPEND bench_names ${name})
endforeach()
list(REMOVE_DUPLICATES bench_names)
# Test helpers a benchmark reuses.
list(APPEND bench_native_doc_sources ${CMAKE_SOURCE_DIR}/tests/native_doc/workbook_writer.cpp)
foreach(name ${bench_names})
  add_executable(bench_${name} ${bench_${name}_sources})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE tessorin_core tessorin_test_support)
endforeach()
# The test helpers' precompiled headers, once the helpers exist.
function(tessorin_bench_reuse_pch)
  foreach(name ${bench_names})
    target_precompile_headers(bench_${name} REUSE_FROM tessorin_test_support)
  endforeach()
endfunction()
cmake_language(DEFER CALL tessorin_bench_reuse_pch)

# The benchmarks' Python and shell scripts: each compiles, imports and
# parses, and reads only names that the modules it uses still have.
add_test(NAME bench_scripts
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tests/tools/bench_scripts.py ${CMAKE_SOURCE_DIR}/bench)
