#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files/file_util.h"
#include "support/paths.h"

namespace base {

// A test that works in a folder of its own.
class ScratchTreeTest : public testing::Test {
 protected:
  FilePath At(const std::string& name) const { return FilePath(scratch_.path()).Append(name); }

  // Creates the missing folders too.
  FilePath Put(const std::string& name, const std::string& contents = "") const {
    EXPECT_TRUE(CreateDirectory(At(name).DirName()));
    test::WriteFile(At(name).value(), contents);
    return At(name);
  }

  FilePath Link(const std::string& name, const std::string& target) const {
    EXPECT_TRUE(CreateSymbolicLink(FilePath(target), At(name)));
    return At(name);
  }

  std::string Contents(const std::string& name) const { return test::ReadFile(At(name).value()); }

 private:
  test::ScratchDir scratch_;
};

}  // namespace base
