/*
 * Checks how errors carry text and causes: a formatted error prints each error argument but keeps
 * as its cause only one passed through wrap, while join gathers several into one. The tests follow
 * causes with unwrap, search them with is, and compare data where equal text would prove nothing.
 */
#include "vandrik/error.h"

#include <gtest/gtest.h>

namespace vandrik {
namespace {

TEST(Error, EmptyIsNoError) {
  error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // Unwrapping an empty error gives an empty error again, so a loop along a chain can end on this
  // result.
  EXPECT_FALSE(unwrap(none));
}

TEST(Error, WrapKeepsCauseAndPrintsItsMessage) {
  const error cause = newError("no such file or directory");
  const error err = errorf("open {}: {}", "/dev/ttyUSB0", wrap(cause));
  EXPECT_EQ(err.message(), "open /dev/ttyUSB0: no such file or directory");
  EXPECT_EQ(unwrap(err).data, cause.data);
  EXPECT_TRUE(is(err, cause));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(is(err, newError("no such file or directory")));
}

TEST(Error, EmbedWithoutWrapPrintsButDoesNotWrap) {
  const error first = newError("timeout after reading 0/3 bytes");
  const error second = newError("timeout after reading 1/3 bytes");
  // Both texts are printed, yet only second goes through wrap, so is finds second and misses
  // first.
  const error err = errorf("normal attempt: {}; Diustou clear retry: {}", first, wrap(second));
  EXPECT_EQ(err.message(),
            "normal attempt: timeout after reading 0/3 bytes; "
            "Diustou clear retry: timeout after reading 1/3 bytes");
  EXPECT_FALSE(is(err, first));
  EXPECT_TRUE(is(err, second));
}

TEST(Error, ChainsUnwrapStepByStep) {
  const error root = newError("inappropriate ioctl for device");
  const error mid = errorf("error getting term settings: {}", wrap(root));
  const error top = errorf("Invalid serial port: {}", wrap(mid));
  EXPECT_EQ(top.message(), "Invalid serial port: error getting term settings: inappropriate ioctl for device");
  EXPECT_EQ(unwrap(top).data, mid.data);
  EXPECT_EQ(unwrap(unwrap(top)).data, root.data);
  EXPECT_TRUE(is(top, root));
}

TEST(Error, JoinDropsEmptyMembersAndSeparatesByLineFeeds) {
  const error a = newError("write relay 1: a");
  const error b = newError("write relay 3: b");
  // With nothing but empty members the result is itself empty, so callers can join results first
  // and test once.
  EXPECT_FALSE(join(error{}, error{}));
  EXPECT_FALSE(join(std::vector<error>{}));
  EXPECT_EQ(join(error{}, a).message(), "write relay 1: a");
  EXPECT_EQ(join(a, error{}, b).message(), "write relay 1: a\nwrite relay 3: b");
  EXPECT_TRUE(is(join(a, b), b));
}

TEST(Error, NestedJoinPrintsFlat) {
  const error inner = join(newError("one"), newError("two"));
  // inner is already a join; its two lines and the third must come out on one level.
  const error outer = join(inner, newError("three"));
  EXPECT_EQ(outer.message(), "one\ntwo\nthree");
  const error wrapped = errorf("restore: {}", wrap(outer));
  EXPECT_EQ(wrapped.message(), "restore: one\ntwo\nthree");
}

}  // namespace
}  // namespace vandrik
