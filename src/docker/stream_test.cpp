/*
 * Tests Demuxer on frames built by hand: arbitrary read splits, a truncated frame, the engine's
 * error frame, an unknown stream id and a missing sink.
 */
#include "docker/stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::docker {
namespace {

// Builds one frame in the engine's format: stream id, three zero bytes, big-endian payload length.
std::string frame(int stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

struct Collected {
  std::string out, err;
  OutputSinks sinks() {
    return {[this](std::string_view s) { out.append(s); },
            [this](std::string_view s) { err.append(s); }};
  }
};

// The captured exchange of the engine (stderr first), a large frame whose length needs every
// header byte, and an empty frame, fed in every possible two-way split and byte by byte.
TEST(Demuxer, SplitsStreamsWhateverTheReadBoundaries) {
  std::string big(70000, 'x');
  // Distinct first and last bytes make a lost or misplaced edge byte of the payload visible.
  big[0] = 'A';
  big.back() = 'Z';
  std::string wire = frame(2, "to-stderr\n") + frame(1, "hello from stdin\n") + frame(1, "") +
                     frame(1, big) + frame(2, "end\n");
  // Every cut point in the first 64 bytes, which cover all small frames and the big frame's
  // header, then steps of 997 through the big payload.
  for (size_t cut = 0; cut <= wire.size(); cut += (cut < 64 ? 1 : 997)) {
    Collected c;
    Demuxer d(c.sinks());
    ASSERT_TRUE(d.feed(std::string_view(wire).substr(0, cut)));
    ASSERT_TRUE(d.feed(std::string_view(wire).substr(cut)));
    EXPECT_FALSE(d.midFrame());
    ASSERT_EQ(c.out, "hello from stdin\n" + big) << "cut at " << cut;
    ASSERT_EQ(c.err, "to-stderr\nend\n") << "cut at " << cut;
  }
  Collected c;
  Demuxer d(c.sinks());
  for (char ch : wire) ASSERT_TRUE(d.feed(std::string_view(&ch, 1)));
  EXPECT_EQ(c.out, "hello from stdin\n" + big);
  EXPECT_EQ(c.err, "to-stderr\nend\n");
}

TEST(Demuxer, TruncatedStreamIsVisible) {
  Collected c;
  Demuxer d(c.sinks());
  std::string f = frame(1, "abcdef");
  // Ten bytes are the eight-byte header plus "ab".
  ASSERT_TRUE(d.feed(f.substr(0, 10)));
  EXPECT_TRUE(d.midFrame());
  EXPECT_EQ(c.out, "ab");  // what arrived is passed on at once
}

TEST(Demuxer, EngineErrorFrameAndUnknownStream) {
  {
    Collected c;
    Demuxer d(c.sinks());
    auto r = d.feed(frame(1, "ok") + frame(3, "boom"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "error from daemon in stream: boom");
    // Output decoded before the error frame is still delivered.
    EXPECT_EQ(c.out, "ok");
  }
  {
    Collected c;
    Demuxer d(c.sinks());
    auto r = d.feed(frame(7, "??"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unrecognized stream: 7");
  }
}

TEST(Demuxer, MissingSinkDropsThatStream) {
  std::string out;
  // A null err sink drops stream 2 without failing.
  Demuxer d(OutputSinks{[&](std::string_view s) { out.append(s); }, nullptr});
  ASSERT_TRUE(d.feed(frame(2, "dropped") + frame(1, "kept")));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace qv::docker
