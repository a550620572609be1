/*
 * Checks both kinds of stream against literal bytes, counts and positions. The string stream test
 * carries one position through all its steps, so each expectation depends on the reads, writes and
 * seeks before it. The file stream tests work on paths below directory_: one tries openings that
 * must fail, the other reopens a single file in successive blocks. Each block's end destroys its
 * stream before the file is opened in another mode or its content compared.
 */
#include "platform/streams.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/exceptions.h"
#include "tests/support/scratch_directory.h"

namespace kupec {
namespace {

TEST(StringStream, ReadsAndWritesAtItsPosition) {
  TStringStream stream("0123456789");
  EXPECT_EQ(stream.Size(), 10);
  EXPECT_EQ(stream.Position(), 0);
  char buffer[16] = {};
  EXPECT_EQ(stream.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(stream.Position(), 4);
  // Six bytes are left from position 4 of 10, so a request for 16 comes back short with 6 and
  // raises nothing.
  EXPECT_EQ(stream.Read(buffer, 16), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(stream.Read(buffer, 16), 0);  // at the end
  EXPECT_EQ(stream.Read(buffer, 0), 0);
  EXPECT_EQ(stream.Read(buffer, -3), 0);

  stream.SetPosition(8);
  EXPECT_EQ(stream.Write("abcd", 4), 4);  // overwrites two, appends two
  EXPECT_EQ(stream.DataString(), "01234567abcd");
  stream.SetPosition(14);
  EXPECT_EQ(stream.Write("z", 1), 1);  // past the end: the gap is zero bytes
  // 12 bytes, a gap of 2 and the new one make 15. The length is given because a plain literal
  // would end at the first zero byte.
  EXPECT_EQ(stream.DataString(), std::string("01234567abcd\0\0z", 15));
  stream.SetPosition(-5);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Write("", 0), 0);
  stream.SetPosition(100);
  EXPECT_EQ(stream.Read(buffer, 4), 0);
}

class FileStreamTest : public testing::ScratchDirectoryTest {};

TEST_F(FileStreamTest, OpeningFailuresNameTheFile) {
  struct OpenCase {
    const char* name;
    TFileMode mode;
    std::string path;
    const char* class_name;
    std::string message;
  };
  const std::string missing = directory_ + "/missing";
  const std::string no_directory = directory_ + "/none/file";
  const OpenCase cases[] = {
      {"read", TFileMode::fmOpenRead, missing, "EFOpenError", "Cannot open file " + missing},
      {"write", TFileMode::fmOpenWrite, missing, "EFOpenError", "Cannot open file " + missing},
      {"read and write", TFileMode::fmOpenReadWrite, missing, "EFOpenError",
       "Cannot open file " + missing},
      {"create", TFileMode::fmCreate, no_directory, "EFCreateError",
       "Cannot create file " + no_directory},
      {"create over a directory", TFileMode::fmCreate, directory_, "EFCreateError",
       "Cannot create file " + directory_},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TFileStream stream(c.path, c.mode);
      // Reached only when the constructor returns; without it a case that raises nothing would
      // pass.
      ADD_FAILURE() << "no error raised";
    } catch (const EFileStreamError& error) {
      // The handler takes the common base class, so only the name tells a failed open from a
      // failed create.
      EXPECT_STREQ(error.ClassName(), c.class_name);
      EXPECT_EQ(error.Message(), c.message);
    }
  }
}

TEST_F(FileStreamTest, ModesKeepOrEmptyTheFile) {
  const std::string path = directory_ + "/file";
  EXPECT_FALSE(FileExists(path));
  {
    TFileStream stream(path, TFileMode::fmCreate);
    EXPECT_EQ(stream.Write("first line\r\n", 12), 12);
    EXPECT_EQ(stream.Size(), 12);
  }
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(directory_));
  {
    TFileStream stream(path, TFileMode::fmOpenWrite);  // not cut, written from the start
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.Write("F", 1), 1);
  }
  EXPECT_EQ(Read(path), "First line\r\n");
  {
    TFileStream stream(path, TFileMode::fmOpenRead);
    char buffer[32];
    stream.SetPosition(6);
    // 12 bytes less the 6 skipped; the carriage return is counted and comes back unchanged.
    EXPECT_EQ(stream.Read(buffer, 32), 6);
    EXPECT_EQ(std::string(buffer, 6), "line\r\n");
    EXPECT_EQ(stream.Write("x", 1), 0);  // read only: nothing written, nothing raised
  }
  {
    TFileStream stream(path, TFileMode::fmCreate);  // emptied
    EXPECT_EQ(stream.Size(), 0);
  }
  EXPECT_EQ(Read(path), "");
}

}  // namespace
}  // namespace kupec
