# Writes OUTPUT, a C++ source whose live::page_html() and live::page_script() return the
# bytes of the files HTML and SCRIPT. Run with cmake -P at build time.

# The bytes of `path` as the initialiser list of an unsigned char array, 16 a line.
function(byte_list path out)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

byte_list("${HTML}" html)
byte_list("${SCRIPT}" script)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from live_page.html and live_page.js by embed_assets.cmake.\n"
  "#include \"live_assets.h\"\n\n"
  "namespace zentile::emulator::live {\n\n"
  "namespace {\n\n"
  "const unsigned char html[] = {\n${html}};\n\n"
  "const unsigned char script[] = {\n${script}};\n\n"
  "}  // namespace\n\n"
  "std::string_view page_html() { return {reinterpret_cast<const char *>(html), sizeof html}; }\n\n"
  "std::string_view page_script() {\n"
  "  return {reinterpret_cast<const char *>(script), sizeof script};\n"
  "}\n\n"
  "}  // namespace zentile::emulator::live\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
