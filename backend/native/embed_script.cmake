# Writes the native script into a C++ source as bytes, unchanged, so the program carries exactly the text in the
# repository. Run at build time: cmake -DINPUT=... -DOUTPUT=... -P embed_script.cmake
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from the native script at build time; do not edit.\n#include <string_view>\n\nnamespace lumen::native {\nnamespace {\nconstexpr char kScript[] = {${bytes}};\n}\nstd::string_view native_script_text() { return {kScript, sizeof kScript}; }\n}  // namespace lumen::native\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
