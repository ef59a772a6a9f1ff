# Writes the runtime stamp: the program's version and a digest of the paths
# and contents of every file of core/ and engines/ ("__pycache__",
# ".DS_Store" and links left out, as the copy into the data root leaves them
# out). Discovery refreshes the data root's copy of the engine whenever the
# stamp differs, so any change to any engine file refreshes it.
#
#   cmake -DSOURCE_DIR=<folder of core/ and engines/> -DVERSION=<version>
#         -DOUTPUT=<stamp file> -P runtime_stamp.cmake
#
# The file is written only when its text changes.
set(listing "")
foreach(folder core engines)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*")
  list(SORT files)
  foreach(f IN LISTS files)
    if(f MATCHES "(^|/)(__pycache__|\\.DS_Store)(/|$)" OR IS_SYMLINK "${SOURCE_DIR}/${f}")
      continue()
    endif()
    file(SHA256 "${SOURCE_DIR}/${f}" digest)
    string(APPEND listing "${f}\n${digest}\n")
  endforeach()
endforeach()
string(SHA256 digest "${listing}")
set(text "${VERSION}-${digest}\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
