// The file plumbing: the owning descriptor, the capped whole-descriptor
// read and the random-bytes reader.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include "support/test_util.h"

namespace fernwick_desktop::fileio {
namespace {

// F_GETFD fails on a closed descriptor, so -1 means closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhoeverOwnsItLast) {
  int pipe_fds[2];
  // The read end is used to test ownership and the write end to test release.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int raw = pipe_fds[0];
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    // After two moves, first and second are empty. Only third owns raw until the block ends, and
    // the descriptor is closed then.
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "dropped with its last owner";

  UniqueFd kept(pipe_fds[1]);
  // After release the holder is empty, so reset closes nothing. The descriptor is the caller's to
  // close.
  int released = kept.release();
  kept.reset();
  EXPECT_TRUE(is_open(released)) << "a released descriptor is the caller's";
  ::close(released);
}

TEST(ReadAll, StopsPastTheCap) {
  testing::TempDir dir;
  struct Case {
    std::size_t size, cap;
    bool fits;
  } cases[] = {
      {0, 0, true}, {10, 10, true}, {11, 10, false}, {40000, 40000, true}, {40001, 40000, false}, {40000, kNoCap, true},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "f";
    testing::write_file(path, std::string(c.size, 'x'), 0600);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto got = read_all(fd.get(), c.cap);
    if (c.fits) {
      ASSERT_TRUE(got) << c.size << ": " << got.error().text;
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().err, EFBIG);
      EXPECT_EQ(got.error().text, "the file is too large");
    }
  }
  UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  // Reading a directory fails with EISDIR, and its text is the system's message for that error.
  auto from_dir = read_all(dir_fd.get());
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error().err, EISDIR);
  EXPECT_EQ(from_dir.error().text, "Is a directory");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::array<unsigned char, 4096> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  std::size_t zeros = 0;
  for (unsigned char c : a) zeros += c == 0;
  // A random 4096-byte buffer holds about 16 zero bytes on average (4096/256). A limit of 64
  // allows for chance while still catching a tail that was left unfilled.
  EXPECT_LT(zeros, 64u) << "a buffer left unfilled reads as zeros";
  // An empty buffer needs no bytes and still succeeds.
  EXPECT_TRUE(random_bytes({}));
}

// The web data an earlier version left goes, and nothing else: not what a
// symbolic link in its place points to, nor another user's directory.
TEST(RemoveOwnTree, RemovesTheUsersOwnTreeOnly) {
  testing::TempDir root;
  testing::write_file(root / "mine/localstorage/deep/token", "t");
  // A dangling link inside the tree is removed without being followed.
  ASSERT_EQ(::symlink("gone", (root / "mine/localstorage/dangling").c_str()), 0);
  ASSERT_TRUE(remove_own_tree(root / "mine"));
  EXPECT_FALSE(testing::read_file(root / "mine/localstorage/deep/token"));
  EXPECT_NE(::access((root / "mine").c_str(), F_OK), 0) << "the directory itself stays";
  // A path that does not exist counts as success.
  EXPECT_TRUE(remove_own_tree(root / "missing"));

  testing::write_file(root / "elsewhere/kept", "k");
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / "link").c_str()), 0);
  // Given a link, the call succeeds but leaves what the link points to untouched.
  ASSERT_TRUE(remove_own_tree(root / "link"));
  EXPECT_EQ(testing::read_file(root / "elsewhere/kept"), "k");

  // Only root can give the directory another owner, so this part runs only as root.
  if (::geteuid() == 0) {
    testing::write_file(root / "theirs/kept", "k");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(remove_own_tree(root / "theirs"));
    EXPECT_EQ(testing::read_file(root / "theirs/kept"), "k");
  }
}

}  // namespace
}  // namespace fernwick_desktop::fileio
