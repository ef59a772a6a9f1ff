# Live session audio: LAME encodes meeting recordings, libpulse captures.
find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(tessorin_core PUBLIC ${MP3LAME_LIBRARY} PkgConfig::LIBPULSE)
