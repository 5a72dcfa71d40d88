// The multiplexed output of an exec, fed in the pieces the first byte chooses: whatever the
// split, the decoded output is the same as for the whole stream in one piece.
#include "docker/stream.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <string>

namespace {

struct Decoded {
  std::string out, err;
  bool ok = true;
  bool midFrame = false;
  bool operator==(const Decoded&) const = default;
};

Decoded decode(std::string_view bytes, size_t step) {
  Decoded d;
  qv::docker::Demuxer demux(
      {[&](std::string_view s) { d.out.append(s); }, [&](std::string_view s) { d.err.append(s); }});
  while (!bytes.empty() && d.ok) {
    auto piece = bytes.substr(0, step);
    bytes.remove_prefix(piece.size());
    d.ok = static_cast<bool>(demux.feed(piece));
  }
  d.midFrame = demux.midFrame();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 13;
  auto bytes = qv::fuzz::asText(data + 1, size - 1);
  Decoded whole = decode(bytes, bytes.size() + 1);
  Decoded pieces = decode(bytes, step);
  // A failing stream may have passed on more of its good frames when fed in pieces.
  if (whole.ok) QV_FUZZ_CHECK(pieces == whole);
  return 0;
}
