# The local embedder and the semantic scan must compute what the engine's
# Python computes: every product and sum rounded on its own, never fused
# into one multiply-add.
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/semantic/embedder.cpp
  ${CMAKE_SOURCE_DIR}/src/db/search/vector_scan.cpp
  ${CMAKE_SOURCE_DIR}/src/db/search/vector_cache.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

# The search benchmark is built only on request: bench/search configures
# build-release/ with it and runs it there.
option(TESSORIN_SEARCH_BENCH "Build the evidence search benchmark" OFF)
if(TESSORIN_SEARCH_BENCH)
  add_executable(bench_search ${CMAKE_SOURCE_DIR}/bench/search_bench.cpp)
  target_link_libraries(bench_search PRIVATE tessorin_core)
endif()
