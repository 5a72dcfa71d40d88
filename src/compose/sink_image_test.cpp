/*
 * Checks the sink image helpers: the exact Compose text for empty and for full options, the
 * refusal of environment values that could break that YAML, and that writing the build context
 * reproduces every embedded asset byte for byte.
 */
#include "compose/sink_image.hpp"

#include "base/files.hpp"
#include "embedded/sinkImageAssets.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qv::compose {
namespace {

TEST(SinkImage, ComposeFileNamesTheImageAndOnlyTheGivenSettings) {
  EXPECT_EQ(sinkBuildCompose({}),
            "# Builds the SMS sink image of the qv stack from the context beside this file.\n"
            "services:\n"
            "    sms:\n"
            "        image: tallix:local\n"
            "        build:\n"
            "            context: .\n");
  // Options are given in field order, builder image then network; the output puts network before
  // args.
  EXPECT_EQ(sinkBuildCompose({"qv-test/builder:local", "none"}),
            "# Builds the SMS sink image of the qv stack from the context beside this file.\n"
            "services:\n"
            "    sms:\n"
            "        image: tallix:local\n"
            "        build:\n"
            "            context: .\n"
            "            network: none\n"
            "            args:\n"
            "                BUILDER_IMAGE: qv-test/builder:local\n");
}

TEST(SinkImage, SettingsThatCouldBreakTheFileAreRefused) {
  struct Case {
    const char* image;
    const char* network;
    bool ok;
  };
  // The refused values carry a newline followed by a new key, a '#' comment, a leading dash, and a
  // space. A registry host with a port, a path and a digest is accepted.
  const Case cases[] = {
      {"", "", true},
      {"registry.example:5000/team/gcc@sha256:abc", "host", true},
      {"debian:bookworm-slim\n    evil: 1", "", false},
      {"", "none # comment", false},
      {"-v", "", false},
      {"a b", "", false},
  };
  for (const auto& c : cases) {
    auto o = sinkBuildOptionsFromEnvironment(base::mapEnvironment(
        {{"QV_TALLIX_BUILDER_IMAGE", c.image}, {"QV_TALLIX_BUILD_NETWORK", c.network}}));
    EXPECT_EQ(static_cast<bool>(o), c.ok) << c.image << "|" << c.network;
    if (o) {
      EXPECT_EQ(o->builderImage, c.image);
      EXPECT_EQ(o->network, c.network);
    }
  }
  // With both variables unset the call succeeds with empty options.
  auto unset = sinkBuildOptionsFromEnvironment(base::mapEnvironment({}));
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->builderImage, "");
  EXPECT_EQ(unset->network, "");
}

TEST(SinkImage, WritesTheWholeContext) {
  // A fixed directory under the system temporary directory, cleared before and after the test.
  auto dir = std::filesystem::temp_directory_path() / "qv-sink-image-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto file = writeSinkBuildContext(dir.string(), {});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, (dir / "compose.yml").string());
  // These flags prove the asset list holds at least the Dockerfile and the sink's main source.
  bool dockerfile = false, server = false;
  for (const auto& f : sinkImageAssets()) {
    auto bytes = base::read_file((dir / std::string(f.path)).string());
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(*bytes, f.data) << f.path;
    dockerfile |= f.path == "Dockerfile";
    server |= f.path == "src/main.cpp";
  }
  EXPECT_TRUE(dockerfile);
  EXPECT_TRUE(server);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::compose
