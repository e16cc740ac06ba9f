/*
 * Checks PendingUnit: keep marks the taken bytes as pending, repeated_by accepts only a buffer
 * that starts with exactly those bytes, and clear drops them.
 */
#include "net/proxy_stream.h"

#include <gtest/gtest.h>

namespace quorb::net {
namespace {

TEST(PendingUnit, OnlyTheSameBytesRepeatAPendingUnit) {
  PendingUnit unit;
  EXPECT_FALSE(unit.pending());
  const Bytes taken{1, 2, 3};
  unit.keep(taken);
  EXPECT_TRUE(unit.pending());
  EXPECT_TRUE(unit.repeated_by(Bytes{1, 2, 3}));
  EXPECT_TRUE(unit.repeated_by(Bytes{1, 2, 3, 4}));  // the caller's buffer goes on past the unit
  EXPECT_FALSE(unit.repeated_by(Bytes{1, 2}));
  EXPECT_FALSE(unit.repeated_by(Bytes{9, 2, 3}));
  unit.clear();
  EXPECT_FALSE(unit.pending());
  EXPECT_EQ(pending_unit_mismatch().kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quorb::net
