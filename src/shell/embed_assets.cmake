# Writes a C++ source that carries every file under WEB_DIR as bytes, so the
# program serves its pages from memory and never reads them from disk.
# Run as: cmake -DWEB_DIR=<dir> -DOUT=<file.cpp> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)

set(body "")
set(table "")
set(n 0)
foreach(rel ${files})
  file(READ "${WEB_DIR}/${rel}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # A trailing zero keeps empty files legal C++; the size excludes it.
  string(APPEND body "const unsigned char f${n}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${rel}\", std::string(reinterpret_cast<const char*>(f${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from web/ at build time. Do not edit.\n"
  "#include \"shell/assets.h\"\n\nnamespace shell {\nnamespace {\n${body}}  // namespace\n\n"
  "const Assets& embedded_web_assets() {\n  static const Assets assets{\n${table}  };\n  return assets;\n}\n\n"
  "}  // namespace shell\n")
# Only touch the output when it changed, so an unchanged web/ rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
