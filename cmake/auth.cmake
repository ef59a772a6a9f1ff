# The shared HTTP client (src/net/) and the account module use libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tessorin_core PUBLIC PkgConfig::CURL)

# Fake HTTP servers of the tests (tests/support/fake_http.*) use cpp-httplib.
# The test support library is defined after this file is read, hence the deferral.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
cmake_language(DEFER CALL target_link_libraries tessorin_test_support PUBLIC PkgConfig::HTTPLIB)
