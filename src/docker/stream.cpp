/*
 * Decodes the engine's multiplexed frames incrementally: header bytes gather in header_ until all
 * eight are present, then payload bytes go to the stream's sink until remaining_ reaches zero, so
 * a frame can span any number of feed() calls.
 */
#include "docker/stream.hpp"

namespace qv::docker {

Result<> Demuxer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (remaining_ == 0) {
      // Takes only as many bytes as complete the header; the rest belong to the payload.
      size_t take = std::min(bytes.size(), sizeof(header_) - header_len_);
      for (size_t i = 0; i < take; ++i)
        header_[header_len_ + i] = static_cast<unsigned char>(bytes[i]);
      header_len_ += take;
      bytes.remove_prefix(take);
      // A partial header stays in header_ until more bytes arrive.
      if (header_len_ < sizeof(header_)) return {};
      header_len_ = 0;
      stream_ = header_[0];
      if (stream_ > 3) return base::fail("unrecognized stream: " + std::to_string(stream_));
      // Big-endian length, e.g. bytes 00 01 11 70 give 70000.
      remaining_ = (std::uint32_t(header_[4]) << 24) | (std::uint32_t(header_[5]) << 16) |
                   (std::uint32_t(header_[6]) << 8) | std::uint32_t(header_[7]);
      // A zero length leaves remaining_ at 0, so the next pass reads another header and an empty
      // frame delivers nothing.
      continue;
    }
    size_t take = std::min<size_t>(bytes.size(), remaining_);
    std::string_view chunk = bytes.substr(0, take);
    bytes.remove_prefix(take);
    remaining_ -= static_cast<std::uint32_t>(take);
    switch (stream_) {
      case 0:  // stdin echoed back: shown as output, as the docker client does
      case 1:
        if (sinks_.out) sinks_.out(chunk);
        break;
      case 2:
        if (sinks_.err) sinks_.err(chunk);
        break;
      case 3:
        // The error text is collected across calls and reported only once the whole frame has
        // arrived.
        system_error_.append(chunk);
        if (remaining_ == 0) {
          return base::fail("error from daemon in stream: " + system_error_);
        }
        break;
    }
  }
  return {};
}

}  // namespace qv::docker
