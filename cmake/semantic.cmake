# The local embedder and the semantic scan must compute what the engine's
# Python computes: every product and sum rounded on its own, never fused
# into one multiply-add.
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/semantic/embedder.cpp
  ${CMAKE_SOURCE_DIR}/src/db/search/vector_scan.cpp
  ${CMAKE_SOURCE_DIR}/src/db/search/vector_cache.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

