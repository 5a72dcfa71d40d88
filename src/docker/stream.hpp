#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The output of an attached exec without a terminal: frames of an 8-byte header (stream id,
// three zero bytes, payload length as a big-endian 32-bit number) and the payload.
namespace qv::docker {

using base::Result;

// Receives decoded output; either may be empty to drop that stream.
struct OutputSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Splits the multiplexed stream back into standard output and standard error. Bytes may arrive
// in any split: a header or a payload can span several feed() calls.
class Demuxer {
 public:
  explicit Demuxer(OutputSinks sinks) : sinks_(std::move(sinks)) {}

  // Decodes what it can; fails on an unknown stream id or an error frame of the engine.
  Result<> feed(std::string_view bytes);
  // True when the stream ended inside a frame.
  bool midFrame() const { return header_len_ != 0 || remaining_ != 0; }

 private:
  OutputSinks sinks_;
  unsigned char header_[8] = {};
  size_t header_len_ = 0;
  std::uint32_t remaining_ = 0;
  int stream_ = 0;
  std::string system_error_;  // payload of an engine error frame (stream 3)
};

}  // namespace qv::docker
