#include "tessovar/core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessovar::core {
namespace {

TEST(Errors, KindsFormOneHierarchy) {
  try {
    throw ProtocolError("invalid JSON message");
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(e.kind(), "ProtocolError");
    EXPECT_STREQ(e.what(), "invalid JSON message");
  }
  EXPECT_EQ(WrongType("x").kind(), "TypeError");
  EXPECT_EQ(InvalidArgument("x").kind(), "ValueError");
  EXPECT_EQ(RuntimeError("x").kind(), "RuntimeError");
}

TEST(Errors, OsErrorsPickTheirSubKindAndRenderThePath) {
  struct Case {
    int error_number;
    std::string_view kind;
  };
  const Case cases[] = {{EACCES, "PermissionError"}, {EPERM, "PermissionError"},
                        {ENOENT, "FileNotFoundError"}, {EISDIR, "IsADirectoryError"},
                        {ENOTDIR, "NotADirectoryError"}, {EEXIST, "FileExistsError"},
                        {ENOSPC, "OSError"}};
  for (const auto& c : cases) {
    try {
      throw_os_error(c.error_number, "/tmp/x");
    } catch (const OsError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.error_number(), c.error_number);
      EXPECT_EQ(e.path(), "/tmp/x");
    }
  }
  EXPECT_EQ(os_error_text(ENOENT, "/nope"), "[Errno 2] No such file or directory: '/nope'");
  EXPECT_EQ(os_error_text(EACCES), "[Errno 13] Permission denied");
}

TEST(Errors, BoundaryKindNamesForErrnos) {
  EXPECT_EQ(os_kind_name_for_errno(EPERM), "PermissionError");
  EXPECT_EQ(os_kind_name_for_errno(EEXIST), "OSError");  // crosses as the generic kind
}

}  // namespace
}  // namespace tessovar::core
