# The desktop shell: GTK 3 + WebKitGTK 4.1. The only code that needs a display;
# it stays out of tessorin_core and is linked into the program alone.
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# web/ is carried inside the program as bytes (regenerated when a file changes).
file(GLOB_RECURSE TESSORIN_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(TESSORIN_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${TESSORIN_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT=${TESSORIN_WEB_ASSETS_CPP}
          -P ${CMAKE_SOURCE_DIR}/src/shell/embed_assets.cmake
  DEPENDS ${TESSORIN_WEB_FILES} ${CMAKE_SOURCE_DIR}/src/shell/embed_assets.cmake
  COMMENT "Embedding web/ pages"
  VERBATIM)

file(GLOB TESSORIN_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(tessorin_shell STATIC ${TESSORIN_SHELL_SOURCES} ${TESSORIN_WEB_ASSETS_CPP})
target_link_libraries(tessorin_shell PUBLIC tessorin_core PkgConfig::SHELL_GTK)

# The program target is declared after the area files are read.
cmake_language(DEFER CALL target_link_libraries tessorin_desktop PRIVATE tessorin_shell)

# Smoke test: the real shell and bridge under a virtual X server.
file(GLOB SHELL_SMOKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tools/shell_smoke/*.cpp)
add_executable(shell_smoke ${SHELL_SMOKE_SOURCES})
target_link_libraries(shell_smoke PRIVATE tessorin_shell tessorin_test_support GTest::gtest_main)
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN)
  add_test(NAME shell_smoke COMMAND ${XVFB_RUN} -a $<TARGET_FILE:shell_smoke>)
else()
  add_test(NAME shell_smoke COMMAND sh -c "echo 'xvfb-run not found: shell smoke test skipped'; exit 77")
endif()
set_tests_properties(shell_smoke PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  ENVIRONMENT "WEBKIT_DISABLE_COMPOSITING_MODE=1;NO_AT_BRIDGE=1;TS_API_BASE_URL=http://127.0.0.1:9;TS_CN_API_BASE_URL=http://127.0.0.1:9")
