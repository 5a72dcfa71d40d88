/*
 * Checks that a TempDir is private, removes its whole tree without following links, hands its tree
 * over on moves, and reports a failed create.
 */
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::base {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndTakesItsTreeButNothingALinkPointsAt) {
  auto outside = TempDir::make("qv-outside-");
  ASSERT_TRUE(outside) << outside.error().message();
  // A file outside the tree, which a followed link would delete.
  std::ofstream(outside->file("keep")) << "kept";

  std::string path;
  {
    auto dir = TempDir::make("qv-tempdir-");
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // rfind at position 0 returning 0 is a prefix test on the directory name.
    EXPECT_EQ(fs::path(path).filename().string().rfind("qv-tempdir-", 0), 0u);

    fs::create_directories(dir->file("a/b"));
    std::ofstream(dir->file("a/b/file")) << "x";
    fs::create_directory_symlink(outside->path(), dir->file("a/to-outside"));
    fs::create_symlink(outside->file("keep"), dir->file("link-to-file"));
  }
  // symlink_status does not follow a link, so a left-over link would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::exists(outside->file("keep")));
}

TEST(TempDir, MovesHandTheTreeOverAndRemoveIsOnce) {
  auto made = TempDir::make("qv-tempdir-", "/tmp");
  ASSERT_TRUE(made);
  const std::string path = made->path();
  EXPECT_EQ(fs::path(path).parent_path(), "/tmp");

  TempDir moved = std::move(*made);
  made.value().remove();  // the moved-from owner holds nothing: the tree stays
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(moved.path(), path);

  auto other = TempDir::make("qv-tempdir-");
  ASSERT_TRUE(other);
  const std::string otherPath = other->path();
  moved = std::move(*other);  // the tree it held before goes
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(otherPath));
  moved.remove();
  EXPECT_FALSE(fs::exists(otherPath));
  // A second remove after the tree is gone must do nothing.
  moved.remove();
}

TEST(TempDir, AMissingParentIsAnError) {
  auto dir = TempDir::make("qv-tempdir-", "/nonexistent-qv-parent");
  ASSERT_FALSE(dir);
  // The message names the template with its XXXXXX, as make reports it.
  EXPECT_EQ(dir.error().message(),
            "mkdir /nonexistent-qv-parent/qv-tempdir-XXXXXX: no such file or directory");
  EXPECT_TRUE(dir.error().is(Errc::not_found));
}

}  // namespace
}  // namespace qv::base
