#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <string>
#include <string_view>

// The SMS sink image that the stack's sms service runs. No registry has it: qv carries its
// build context (a Dockerfile and the sink's sources) and builds it when the engine lacks it.
namespace qv::compose {

using base::Result;

inline constexpr std::string_view kSinkImage = "tallix:local";
inline constexpr std::string_view kSinkService = "sms";

// How the build runs. Both empty: the Dockerfile's public builder image, the default network.
struct SinkBuildOptions {
  std::string builderImage;  // an image with (or able to install) g++; QV_TALLIX_BUILDER_IMAGE
  std::string network;       // the network of the build's RUN steps; QV_TALLIX_BUILD_NETWORK
};

// Reads the options from QV_TALLIX_BUILDER_IMAGE and QV_TALLIX_BUILD_NETWORK as `env` gives them.
// Fails on values that are not image references or network names.
Result<SinkBuildOptions> sinkBuildOptionsFromEnvironment(const base::Getenv& env);

// The Compose file that builds kSinkImage from the context beside it.
std::string sinkBuildCompose(const SinkBuildOptions& options);

// Writes the embedded context and the Compose file (compose.yml) into the existing directory
// dir. Returns the Compose file's path.
Result<std::string> writeSinkBuildContext(const std::string& dir, const SinkBuildOptions& options);

}  // namespace qv::compose
