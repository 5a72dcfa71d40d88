#pragma once

#include <map>
#include <string>
#include <vector>

// The Compose project model as far as qv reads or changes it.
namespace qv::dockercompose {

// One service of a project.
struct ServiceConfig {
  bool has_build = false;   // the service has a build section
  std::string image;        // empty when the files name none
  std::string pull_policy;  // empty unless a file sets it; Rebuild writes "build"
};

// A loaded project: what the engine was given and what it made of it. Every operation on it
// passes the same name, directory, files and env files to the engine again.
struct Project {
  std::string name;                               // the effective project name
  std::string working_dir;                        // absolute project directory
  std::vector<std::string> compose_files;         // absolute, in load order
  std::vector<std::string> env_files;             // absolute; empty: the directory's .env
  std::map<std::string, ServiceConfig> services;  // by service name
  // NAME=value settings added to the engine's environment for this project (the stack's mount
  // directories), after the process's own.
  std::vector<std::string> environment;
};

}  // namespace qv::dockercompose
