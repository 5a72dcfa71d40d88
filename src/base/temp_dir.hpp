#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace qv::base {

// A fresh private directory (mode 0700) that is removed with everything in it when the owner is
// dropped. Symbolic links inside are removed, never followed. Moves hand the directory over.
class TempDir {
 public:
  // Creates <parent>/<prefix>XXXXXX; an empty parent is the system's temporary directory
  // (TMPDIR, else /tmp). Error: "mkdir <template>: <system message>".
  static Result<TempDir> make(std::string_view prefix, std::string_view parent = {});

  // Holds nothing until a made one is moved in.
  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::string& path() const { return path_; }
  // A path inside the directory.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Removes the tree now (errors ignored: a temporary directory never fails its owner); later
  // calls and the destructor do nothing.
  void remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qv::base
