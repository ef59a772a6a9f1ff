# The release signer's Ed25519 public key, 64 hexadecimal digits. The default
# is a placeholder whose private half nobody holds: SHA-256 of
# "Tessorin release signing key placeholder" followed by the byte 0x01, the
# first such digest that encodes a curve point. A build that is to accept
# real releases sets the maker's key here; nothing at run time replaces it.
set(TESSORIN_UPDATE_PUBKEY "f42248900f8969063c35cf8a6ccee46c4bf67770ab5f8681d06cbd47527e442e"
    CACHE STRING "Ed25519 public key (hex) that release manifests must be signed with")
if(NOT TESSORIN_UPDATE_PUBKEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TESSORIN_UPDATE_PUBKEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${TESSORIN_UPDATE_PUBKEY}" _ts_key_len)
if(NOT _ts_key_len EQUAL 64)
  message(FATAL_ERROR "TESSORIN_UPDATE_PUBKEY must be 64 hexadecimal digits")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/updater/config.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS TESSORIN_UPDATE_PUBKEY="${TESSORIN_UPDATE_PUBKEY}")
# An update never replaces a program that runs from its build or source tree.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/updater/target.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS TESSORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
