#include "base/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qv::base {

Result<TempDir> TempDir::make(std::string_view prefix, std::string_view parent) {
  std::string dir(parent);
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  const std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  std::string path = tmpl;  // mkdtemp fills in the name, even when it fails
  if (::mkdtemp(path.data()) == nullptr) return fail(os_error("mkdir", tmpl, errno));
  return TempDir(std::move(path));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() {
  if (path_.empty()) return;
  // remove_all unlinks a symbolic link itself and never descends through it.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace qv::base
