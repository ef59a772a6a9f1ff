# The court model download benchmark: built only by name (never by `all` or
# scripts/test); bench/court_download/run builds it optimised and runs it.
# It serves its file with the tests' fake HTTP server.
add_executable(bench_court_download EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/court_download/main.cpp)
cmake_language(DEFER CALL target_link_libraries bench_court_download PRIVATE tessorin_test_support)
