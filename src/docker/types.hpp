#pragma once

#include "base/error.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Engine API records the program reads, and their decoding from the engine's JSON.
namespace qv::docker {

using base::Result;

// One entry of a container listing.
struct Container {
  std::string id;
  std::vector<std::string> names;  // without the leading "/"
  std::string image;
  std::map<std::string, std::string> labels;
  std::string state;   // "running", "exited", "created", "restarting", "paused", "removing", "dead"
  std::string status;  // human text, e.g. "Up 4 seconds (healthy)"
  // "starting", "healthy", "unhealthy", or empty without a health check.
  std::string health;
  std::vector<std::string> networks;  // names of the attached networks, sorted

  // The container's own name (the first name that is not a link alias).
  std::string name() const;
  // The label's value, empty when absent.
  std::string label(const std::string& key) const;
};

struct ListOptions {
  bool all = false;                 // include stopped containers
  std::vector<std::string> labels;  // "key" or "key=value"; all must match
  std::string publish;              // a published host port ("5432"); empty: any
};

// What to run in a container. Empty user / working directory: the container's defaults.
struct ExecConfig {
  std::vector<std::string> cmd;
  bool attach_stdin = false;
  bool attach_stdout = true;
  bool attach_stderr = true;
  bool tty = false;
  std::vector<std::string> env;  // "K=V"
  std::string user;
  std::string working_dir;
};

// An exec's state as the engine reports it.
struct ExecState {
  bool running = false;
  std::optional<int> exit_code;  // absent until the process has ended
};

// The engine's own version and the newest API version it speaks (GET /version).
struct EngineVersion {
  std::string version;      // "20.10.24"
  std::string api_version;  // "1.41"
};

// The health word of a listing entry: the summary's Health.Status when the engine sends it
// (API 1.52 and later), else the suffix of the status text ("(healthy)", "(unhealthy)",
// "(health: starting)").
std::string healthFromStatus(std::string_view status);

// Decoders for the engine's answers; errors name what could not be read.
Result<std::vector<Container>> decodeContainerList(std::string_view body);
Result<std::string> decodeExecCreate(std::string_view body);
Result<EngineVersion> decodeEngineVersion(std::string_view body);
Result<ExecState> decodeExecInspect(std::string_view body);
// The engine's error text: "message" of a JSON body, else the trimmed body itself.
std::string decodeErrorMessage(std::string_view body);
// The request body of an exec create.
std::string encodeExecConfig(const ExecConfig& config);
// The `filters` query value of a container listing: labels and the published port.
std::string encodeListFilters(const ListOptions& options);

}  // namespace qv::docker
