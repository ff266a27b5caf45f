# Writes a C++ source that holds files as byte arrays, for the shell's page files.
#   cmake -DOUTPUT=<file.cpp> -DFILES=<name>=<path>|<name>=<path>... -P embed_files.cmake
string(REPLACE "|" ";" entries "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR pathStart "${eq} + 1")
  string(SUBSTRING "${entry}" ${pathStart} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # Sixteen bytes a line; a trailing zero keeps an empty file a valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the shell's page files; do not edit.
#include \"core/shell/shell_files.h\"

namespace pelmora {
namespace {
${arrays}
const shellFile files[] = {
${table}};
}  // namespace

std::span<const shellFile> shellFiles() { return files; }

}  // namespace pelmora
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
