#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the fuzz targets: a property check that stops the run, and ways to cut
// one input into the several values a parser takes.
namespace qv::fuzz {

#define QV_FUZZ_CHECK(cond)                                                            \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

inline std::string_view asText(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every newline (the last piece may be empty).
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace qv::fuzz
