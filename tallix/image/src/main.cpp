// tallix: a development SMS sink. It accepts messages through a subset of the messaging REST
// API, keeps the newest in memory, and shows them on an inbox page and an inspection API.
//
//   tallix               serve on ADDR (default ":8080")
//   tallix healthcheck   exit 0 when the server on ADDR answers its health probe
//
// Environment: ADDR; TALLIX_PUBLIC_BASE_URL (base of the absolute links it hands out);
// TALLIX_MAX_MESSAGES (how many messages it keeps, default 1000); TALLIX_CALLBACK_ALLOW (more
// targets for status callbacks than the sink's own network: addresses, ranges, "loopback").
#include "callback.hpp"
#include "server.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string randomHex() {
  static std::mutex mutex;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string out;
  for (int word = 0; word < 2; ++word) {
    uint64_t v = engine();
    for (int i = 0; i < 16; ++i, v >>= 4) out += kHex[v & 15];
  }
  return out;
}

// The base URL without trailing slashes; empty (relative links) when it is not http(s).
std::string publicBase() {
  std::string base = env("TALLIX_PUBLIC_BASE_URL", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return base;
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    std::fprintf(stderr, "tallix: ignoring TALLIX_PUBLIC_BASE_URL %s: not an http(s) URL\n",
                 base.c_str());
    return "";
  }
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory handed back stays bounded: two arenas rather than one per thread, and large buffers
  // (listing answers) always mapped on their own and unmapped when freed, instead of the
  // threshold rising after the first free and the heap keeping them.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  std::string addrText = env("ADDR", ":8080");
  auto address = tallix::parseListenAddress(addrText);
  if (!address) {
    std::fprintf(stderr, "tallix: ADDR %s is not [host]:port with an IP address\n",
                 addrText.c_str());
    return 2;
  }
  if (argc == 2 && std::string(argv[1]) == "healthcheck") return tallix::healthcheck(*address);
  if (argc > 1) {
    std::fprintf(stderr, "usage: tallix [healthcheck]\n");
    return 2;
  }
  size_t capacity = 1000;
  std::string max = env("TALLIX_MAX_MESSAGES", "1000");
  char* end = nullptr;
  unsigned long long n = std::strtoull(max.c_str(), &end, 10);
  if (end && *end == '\0' && n > 0 && n <= 1000000) {
    capacity = static_cast<size_t>(n);
  } else {
    std::fprintf(stderr, "tallix: ignoring TALLIX_MAX_MESSAGES %s: not 1 to 1000000\n",
                 max.c_str());
  }
  std::vector<tallix::IpNetwork> extra;
  std::string allow = env("TALLIX_CALLBACK_ALLOW", "");
  if (auto parsed = tallix::parseNetworks(allow)) {
    extra = std::move(*parsed);
  } else {
    std::fprintf(stderr,
                 "tallix: TALLIX_CALLBACK_ALLOW %s is not a comma-separated list of addresses, "
                 "ranges (10.1.0.0/16) or \"loopback\"\n",
                 allow.c_str());
    return 2;
  }
  // Destroyed in reverse: the server's threads are joined first, then the callbacks' workers,
  // and only then the store they all use.
  tallix::Store store(capacity);
  tallix::Callbacks callbacks(store, tallix::CallbackPolicy::ofThisHost(std::move(extra)));
  tallix::ListingWorkers listings(2);
  tallix::App app{store, publicBase(), [] { return tallix::Clock::now(); }, randomHex, &callbacks,
                  {},    &listings};
  int status = tallix::serve(*address, app);
  callbacks.stop();
  return status;
}
