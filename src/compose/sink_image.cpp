/*
 * Turns two optional environment settings into build options, renders from them the Compose file
 * that builds the sink image, and writes that file together with the embedded build context into a
 * directory. sinkBuildOptionsFromEnvironment lets each set value through only if plainName accepts
 * it, so sinkBuildCompose can paste it unquoted into YAML. writeSinkBuildContext writes every
 * embedded asset and then compose.yml.
 */
#include "compose/sink_image.hpp"

#include "base/files.hpp"
#include "embedded/sinkImageAssets.hpp"

namespace qv::compose {

namespace {

// Image references and network names need no quoting in YAML when limited to these.
bool plainName(std::string_view s) {
  // Rejects an empty string, more than 255 characters, a leading '-' (so "-v" fails) and any
  // character outside letters, digits and ". _ - / : @". Spaces, newlines and '#' are therefore
  // refused; they could add keys or comments to the YAML.
  if (s.empty() || s.size() > 255 || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<SinkBuildOptions> sinkBuildOptionsFromEnvironment(const base::Getenv& env) {
  SinkBuildOptions o;
  // An unset variable gives an empty value, which means the option is not used and
  // sinkBuildCompose leaves it out.
  o.builderImage = env("QV_TALLIX_BUILDER_IMAGE").value_or("");
  o.network = env("QV_TALLIX_BUILD_NETWORK").value_or("");
  if (!o.builderImage.empty() && !plainName(o.builderImage)) {
    return base::fail("QV_TALLIX_BUILDER_IMAGE \"" + o.builderImage +
                      "\" is not an image reference");
  }
  if (!o.network.empty() && !plainName(o.network)) {
    return base::fail("QV_TALLIX_BUILD_NETWORK \"" + o.network + "\" is not a network name");
  }
  return o;
}

std::string sinkBuildCompose(const SinkBuildOptions& options) {
  std::string out =
      "# Builds the SMS sink image of the qv stack from the context beside this file.\n"
      "services:\n"
      "    " +
      std::string(kSinkService) +
      ":\n"
      "        image: " +
      std::string(kSinkImage) +
      "\n"
      "        build:\n"
      "            context: .\n";
  // The network and args lines are added only for set options, so empty options give just the
  // image, build and context lines.
  if (!options.network.empty()) out += "            network: " + options.network + "\n";
  if (!options.builderImage.empty()) {
    out += "            args:\n                BUILDER_IMAGE: " + options.builderImage + "\n";
  }
  return out;
}

Result<std::string> writeSinkBuildContext(const std::string& dir, const SinkBuildOptions& options) {
  // Returns at the first failing directory or file, and files written before it stay. make_dirs is
  // needed for assets that sit in subdirectories of the context.
  for (const auto& file : sinkImageAssets()) {
    std::string path = base::join_path(dir, file.path);
    if (auto made = base::make_dirs(base::dir_name(path), 0755); !made) {
      return base::fail(std::move(made).error());
    }
    if (auto written = base::write_file(path, file.data, 0644); !written) {
      return base::fail(std::move(written).error());
    }
  }
  std::string compose = base::join_path(dir, "compose.yml");
  if (auto written = base::write_file(compose, sinkBuildCompose(options), 0644); !written) {
    return base::fail(std::move(written).error());
  }
  return compose;
}

}  // namespace qv::compose
