/*
 * Prints the program version together with the compiler and the target OS and architecture chosen
 * at build time, either as one text line or, under --json, as one JSON object.
 */
#include "base/json.hpp"
#include "cli/handlers.hpp"

#ifndef QV_VERSION
#define QV_VERSION "dev"
#endif

namespace qv::cli {
namespace {

// Two macro levels are used so that an argument such as __GNUC__ expands to its number before #
// turns it into a string.
#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

const char* toolchainVersion() {
#if defined(__clang__)
  return "clang " QV_STR(__clang_major__) "." QV_STR(__clang_minor__) "." QV_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc " QV_STR(__GNUC__) "." QV_STR(__GNUC_MINOR__) "." QV_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// Operating system and architecture names as Go spells them.
const char* targetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// QV_VERSION is set by the build; without it the version reads "dev".
const char* const version = QV_VERSION;

Result<int> runVersion(Invocation& inv) {
  if (inv.json()) {
    base::Json info = base::Json::object();
    info["version"] = version;
    info["toolchain_version"] = toolchainVersion();
    info["os"] = targetOS();
    info["arch"] = targetArch();
    inv.term.out << base::encode_json(info, -1) << "\n";
    return 0;
  }
  inv.term.out << "qv version " << version << " (" << toolchainVersion() << " " << targetOS() << "/"
               << targetArch() << ")\n";
  return 0;
}

}  // namespace qv::cli
