# Embeds a directory of asset files into a target at build time.
#
#   include(cmake/EmbedFiles.cmake)
#   qv_embed_files(<target> NAME <name> NAMESPACE <ns> DIR <dir>)
#
# Every file under <dir> becomes a byte array compiled into <target>. The generated header
# "embedded/<name>.hpp" (on the target's include path) declares
#
#   namespace <ns> { std::span<const qv::embed::File> <name>(); }
#
# where each File holds the path relative to <dir> (forward slashes) and the exact bytes.
# Editing an asset regenerates the sources; adding or removing one re-runs CMake.
#
# Run with `cmake -P` (as the build step does) this file generates the two sources.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: -DDIR= -DNAME= -DNAMESPACE= -DOUT_DIR=
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT _files)

  set(_hpp "// Generated from ${DIR}; do not edit.\n#pragma once\n\n#include <span>\n#include <string_view>\n\n")
  string(APPEND _hpp "#ifndef QV_EMBED_FILE_DEFINED\n#define QV_EMBED_FILE_DEFINED\n")
  string(APPEND _hpp "namespace qv::embed {\n// One embedded file: its path inside the embedded tree and its bytes.\n")
  string(APPEND _hpp "struct File {\n  std::string_view path;\n  std::string_view data;\n};\n}  // namespace qv::embed\n#endif\n\n")
  string(APPEND _hpp "namespace ${NAMESPACE} {\n// Every embedded file, sorted by path.\nstd::span<const qv::embed::File> ${NAME}();\n}  // namespace ${NAMESPACE}\n")

  set(_cpp "// Generated from ${DIR}; do not edit.\n#include \"embedded/${NAME}.hpp\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
  set(_table "")
  set(_i 0)
  foreach(_f IN LISTS _files)
    file(READ "${DIR}/${_f}" _hex HEX)
    string(LENGTH "${_hex}" _len)
    math(EXPR _size "${_len} / 2")
    # Sixteen bytes to a line.
    string(REPEAT "[0-9a-f]" 32 _line)
    string(REGEX REPLACE "(${_line})" "\\1\n" _hex "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    # A trailing zero keeps the array non-empty for an empty file; the size excludes it.
    string(APPEND _cpp "// ${_f}\nconst unsigned char kData${_i}[] = {\n${_bytes}0x00};\n\n")
    string(APPEND _table "    {\"${_f}\", std::string_view(reinterpret_cast<const char*>(kData${_i}), ${_size})},\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  string(APPEND _cpp "const qv::embed::File kFiles[] = {\n${_table}};\n\n}  // namespace\n\n")
  string(APPEND _cpp "std::span<const qv::embed::File> ${NAME}() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")

  file(MAKE_DIRECTORY "${OUT_DIR}/embedded")
  file(WRITE "${OUT_DIR}/embedded/${NAME}.hpp" "${_hpp}")
  file(WRITE "${OUT_DIR}/embedded/${NAME}.cpp" "${_cpp}")
  return()
endif()

function(qv_embed_files target)
  cmake_parse_arguments(E "" "NAME;NAMESPACE;DIR" "" ${ARGN})
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  if(NOT E_NAME OR NOT E_NAMESPACE OR NOT E_DIR)
    message(FATAL_ERROR "qv_embed_files: NAME, NAMESPACE and DIR are required")
  endif()
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIR}/*")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}")
  set(cpp "${out_dir}/embedded/${E_NAME}.cpp")
  set(hpp "${out_dir}/embedded/${E_NAME}.hpp")
  add_custom_command(
    OUTPUT "${cpp}" "${hpp}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${E_DIR}" "-DNAME=${E_NAME}" "-DNAMESPACE=${E_NAMESPACE}"
            "-DOUT_DIR=${out_dir}" -P "${script}"
    DEPENDS ${inputs} "${script}"
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE "${cpp}" "${hpp}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
