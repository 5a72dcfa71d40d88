# How qv is linked for a short start-up (see QV_STATIC_DEPS in the top-level CMakeLists.txt).
#
# With QV_STATIC_DEPS the modules keep naming the usual imported targets (OpenSSL::Crypto,
# PkgConfig::YAMLCPP, ...); this file points those targets at the libraries' static archives, so
# every executable that links them carries its own copy. fmt is used header-only instead, as the
# distribution ships no archive of it. qv_startup_link_options(<target>) then adds the C++ runtime
# and the linker options that matter for one executable.

include(CheckLinkerFlag)

# qv_static_archive(<var> <name> <dir>...): the cached path of lib<name>.a, looked for in the
# directories first.
function(qv_static_archive var name)
  find_library(${var} NAMES lib${name}.a HINTS ${ARGN})
  if(NOT ${var})
    message(FATAL_ERROR "QV_STATIC_DEPS: lib${name}.a not found (looked in: ${ARGN}); "
                        "install the library's static archive or configure with -DQV_STATIC_DEPS=OFF")
  endif()
endfunction()

if(QV_STATIC_DEPS)
  # OpenSSL: the archives beside the shared libraries that FindOpenSSL found. libcrypto.a needs
  # the dynamic loader and threads.
  get_filename_component(_qv_ssl_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
  qv_static_archive(QV_CRYPTO_ARCHIVE crypto ${_qv_ssl_dir})
  qv_static_archive(QV_SSL_ARCHIVE ssl ${_qv_ssl_dir})
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION "${QV_CRYPTO_ARCHIVE}")
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION "${QV_SSL_ARCHIVE}")

  pkg_get_variable(_qv_yaml_dir yaml-cpp libdir)
  qv_static_archive(QV_YAMLCPP_ARCHIVE yaml-cpp ${_qv_yaml_dir} ${YAMLCPP_LIBRARY_DIRS})
  set_property(TARGET PkgConfig::YAMLCPP PROPERTY INTERFACE_LINK_LIBRARIES "${QV_YAMLCPP_ARCHIVE}")

  pkg_get_variable(_qv_argon2_dir libargon2 libdir)
  qv_static_archive(QV_ARGON2_ARCHIVE argon2 ${_qv_argon2_dir} ${ARGON2_LIBRARY_DIRS})
  set_property(TARGET PkgConfig::ARGON2 PROPERTY INTERFACE_LINK_LIBRARIES
    "${QV_ARGON2_ARCHIVE}" Threads::Threads)

  if(TARGET pugixml::static)
    set_property(TARGET pugixml::pugixml PROPERTY INTERFACE_LINK_LIBRARIES pugixml::static)
  else()
    get_target_property(_qv_pugi_so pugixml::pugixml LOCATION)
    get_filename_component(_qv_pugi_dir "${_qv_pugi_so}" DIRECTORY)
    qv_static_archive(QV_PUGIXML_ARCHIVE pugixml ${_qv_pugi_dir})
    set_property(TARGET pugixml::pugixml PROPERTY INTERFACE_LINK_LIBRARIES "${QV_PUGIXML_ARCHIVE}")
  endif()

  # Header-only fmt: no fmt symbol is left for libfmt.so to provide, and --as-needed (below)
  # drops it from the executable.
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")

  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QV_LINKER_HAS_RELR)
  check_linker_flag(CXX "-no-pie" QV_LINKER_HAS_NO_PIE)
endif()

# A position-independent executable is relocated by the dynamic loader at every start: with
# OpenSSL linked in that is some 400 KiB of function-pointer tables, a copy-on-write page fault
# for each of their pages: about a third of qv's start-up. The optimised build is therefore linked
# at a fixed address (as Go links its programs); the shared libraries keep their random
# addresses. QV_PIE=ON restores a position-independent qv.
option(QV_PIE "Link qv as a position-independent executable even with QV_STATIC_DEPS" OFF)

# qv_startup_link_options(<target>): with QV_STATIC_DEPS, the C++ runtime linked in, shared
# libraries recorded only when used, relocations packed and looked up the quick way, and (unless
# QV_PIE) a fixed load address.
function(qv_startup_link_options target)
  if(NOT QV_STATIC_DEPS)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-O1
    -Wl,--hash-style=gnu)
  if(QV_LINKER_HAS_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  if(NOT QV_PIE AND QV_LINKER_HAS_NO_PIE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()
