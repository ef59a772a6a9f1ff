# The crash recorder tests start this helper as a real child process that
# installs the recorder and then fails (abort, uncaught exception, null access).
add_executable(telemetry_crash_child ${CMAKE_SOURCE_DIR}/tests/telemetry/crash_child/crash_child.cpp)
target_link_libraries(telemetry_crash_child PRIVATE tessorin_core)
# The test binary is defined after this file is read, hence the deferral.
cmake_language(DEFER CALL add_dependencies test_telemetry telemetry_crash_child)
