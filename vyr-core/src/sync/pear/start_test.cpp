/*
 * Checks the parts of a start that need no worker process: the seed file and the launch path. The
 * seed tests use real files in a temporary directory and compare the returned text with what the
 * file then holds. The path test is a table of inputs and expected outputs, where an unchanged
 * output means that the prefix had to stay or was not there.
 */
#include "sync/pear/start.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::sync::pear {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
  // Zeroed, so a failed stat gives mode 0, which the 0600 check rejects.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PearSeed, AMissingOrBlankSeedIsMadeOnceAndKeptSecret) {
  testing::TempDir dir;
  auto path = dir / "sub" / "pear-seed.txt";
  auto made = load_or_create_pear_seed(path);
  ASSERT_TRUE(made) << made.error().render();
  // 32 bytes in base64 make 11 groups of 4 characters, the last one padded.
  EXPECT_EQ(made->size(), 44u);
  EXPECT_EQ(testing::read_text(path), *made) << "no line end";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(load_or_create_pear_seed(path), made) << "read back, not made again";

  // The last text is not valid UTF-8, so it is replaced just as a blank one is.
  for (std::string blank : {"", " \n\t ", "\xff\xfe"}) {
    testing::write_text(path, blank);
    auto fresh = load_or_create_pear_seed(path);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *made);
    EXPECT_EQ(testing::read_text(path), *fresh);
  }
  testing::write_text(path, "  my seed \r\n");
  EXPECT_EQ(load_or_create_pear_seed(path), "my seed");
  EXPECT_EQ(testing::read_text(path), "  my seed \r\n") << "a good seed file is left alone";
}

TEST(PearSeed, AFolderThatCannotBeMadeIsTheBareError) {
  testing::TempDir dir;
  testing::write_text(dir / "file", "x");
  // A regular file stands where the folder should be; a chain of one means that no context was
  // added.
  auto r = load_or_create_pear_seed(dir / "file" / "pear-seed.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u) << r.error().render();
}

TEST(PearLaunchPath, OnlyValidVerbatimDrivePathsLoseTheirPrefix) {
  // With "C:\" before it this makes 259 units, within the path limit, so only the 255-unit name
  // limit can refuse it.
  std::string long_name(256, 'a');
  // Here each name fits and only the total is too long.
  std::string long_path = "\\\\?\\C:\\" + std::string(130, 'a') + "\\" + std::string(130, 'b');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\\\\?\\C:\\Program Files\\Vyr\\bare.exe", "C:\\Program Files\\Vyr\\bare.exe"},
      {"\\\\?\\d:\\x\\", "d:\\x\\"},
      {"C:\\Vyr\\vyr-pear-sidecar.bundle", "C:\\Vyr\\vyr-pear-sidecar.bundle"},
      {"/usr/lib/vyr/bare", "/usr/lib/vyr/bare"},
      {"\\\\?\\UNC\\server\\share\\bare.exe", "\\\\?\\UNC\\server\\share\\bare.exe"},
      {"\\\\?\\C:\\dir\\con.txt", "\\\\?\\C:\\dir\\con.txt"},
      {"\\\\?\\C:\\LpT1", "\\\\?\\C:\\LpT1"},
      {"\\\\?\\C:\\COM0", "C:\\COM0"},
      {"\\\\?\\C:\\dir.\\x", "\\\\?\\C:\\dir.\\x"},
      {"\\\\?\\C:\\dir \\x", "\\\\?\\C:\\dir \\x"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\.\\b"},
      {"\\\\?\\C:\\a\\\\b", "\\\\?\\C:\\a\\\\b"},
      {"\\\\?\\C:\\a|b", "\\\\?\\C:\\a|b"},
      {"\\\\?\\C:\\" + long_name, "\\\\?\\C:\\" + long_name},
      {long_path, long_path},
      {"\\\\?\\C:\\gr\xc3\xbc\xc3\x9f"
       "e",
       "C:\\gr\xc3\xbc\xc3\x9f"
       "e"},
      {"\\\\?\\C:\\bad\xff", "\\\\?\\C:\\bad\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_launch_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vyr_core::sync::pear
