/*
 * Builds small error chains and checks both what they print and how they can be searched. errorf
 * puts the text of its arguments into the message, but a cause joins the chain only through wrap.
 * From there unwrap steps inward, is looks for one particular error, and join gathers several side
 * by side. withKind adds a class to an error, and kindOf picks the class that decides for a whole
 * chain or join.
 */
#include "vandrik/error.h"

#include <gtest/gtest.h>

namespace vandrik {
namespace {

TEST(Error, EmptyIsNoError) {
  error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  // Unwrapping nothing gives nothing, so a walk down a chain can end on a false error without a
  // check beforehand.
  EXPECT_FALSE(unwrap(none));
}

TEST(Error, WrapKeepsCauseAndPrintsItsMessage) {
  const error cause = newError("no such file or directory");
  const error err = errorf("open {}: {}", "/dev/ttyUSB0", wrap(cause));
  EXPECT_EQ(err.message(), "open /dev/ttyUSB0: no such file or directory");
  // Comparing data tests identity. Comparing messages would also pass for an unrelated error with
  // the same words.
  EXPECT_EQ(unwrap(err).data, cause.data);
  EXPECT_TRUE(is(err, cause));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(is(err, newError("no such file or directory")));
}

TEST(Error, EmbedWithoutWrapPrintsButDoesNotWrap) {
  const error first = newError("timeout after reading 0/3 bytes");
  const error second = newError("timeout after reading 1/3 bytes");
  // Both texts are printed, but first is passed without wrap, so the chain leads to second alone.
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
  // One unwrap removes one layer: top gives mid, and mid gives root.
  EXPECT_EQ(unwrap(top).data, mid.data);
  EXPECT_EQ(unwrap(unwrap(top)).data, root.data);
  EXPECT_TRUE(is(top, root));
}

TEST(Error, JoinDropsEmptyMembersAndSeparatesByLineFeeds) {
  const error a = newError("write relay 1: a");
  const error b = newError("write relay 3: b");
  // Joining nothing but empty errors stays false, so results can be joined without testing each
  // one first.
  EXPECT_FALSE(join(error{}, error{}));
  EXPECT_FALSE(join(std::vector<error>{}));
  EXPECT_EQ(join(error{}, a).message(), "write relay 1: a");
  EXPECT_EQ(join(a, error{}, b).message(), "write relay 1: a\nwrite relay 3: b");
  EXPECT_TRUE(is(join(a, b), b));
}

TEST(Error, NestedJoinPrintsFlat) {
  const error inner = join(newError("one"), newError("two"));
  const error outer = join(inner, newError("three"));
  EXPECT_EQ(outer.message(), "one\ntwo\nthree");
  // The prefix appears once, before the first line; the later lines get neither prefix nor indent.
  const error wrapped = errorf("restore: {}", wrap(outer));
  EXPECT_EQ(wrapped.message(), "restore: one\ntwo\nthree");
}

// A kind keeps the message and the chain as they were: the cause and the
// members are the same values, and the error given keeps no kind.
TEST(ErrorKind, WithKindKeepsMessageAndChain) {
  const error cause = newError("no such file or directory");
  const error open = errorf("open /dev/ttyUSB0: {}", wrap(cause));
  const error tagged = withKind(open, errorKind::open);
  EXPECT_EQ(tagged.message(), "open /dev/ttyUSB0: no such file or directory");
  EXPECT_EQ(unwrap(tagged).data, cause.data);
  EXPECT_TRUE(is(tagged, cause));
  EXPECT_EQ(kindOf(tagged).kind, errorKind::open);
  EXPECT_EQ(kindOf(open).kind, errorKind::none);

  const error a = newError("a"), b = newError("b");
  // Adding a kind to a join must leave both members findable, not just the first.
  const error joined = withKind(join(a, b), errorKind::io);
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_TRUE(is(joined, a));
  EXPECT_TRUE(is(joined, b));
  // Tagging an empty error must not turn success into a failure.
  EXPECT_FALSE(withKind(error{}, errorKind::busy));
}

TEST(ErrorKind, TheDecidingKind) {
  const error busy = withKind(newError("Serial port busy"), errorKind::busy);
  const error timeout = withKind(newError("timeout after reading 0/3 bytes"), errorKind::timeout);
  const error exception =
      withKind(newError("Modbus exception function=0x81 code=0x02"), errorKind::exception, 2);
  struct row {
    const char* what;
    error err;
    errorKind kind;
    // Stays -1 unless the deciding kind was given a code, as the exception above was with 2.
    int code;
  };
  const row rows[] = {
      {"none", error{}, errorKind::none, -1},
      {"untagged", newError("x"), errorKind::none, -1},
      // The innermost: the busy port inside the open that failed.
      {"inner", withKind(errorf("open /dev/ttyUSB0: {}", wrap(busy)), errorKind::open),
       errorKind::busy, -1},
      {"outer only", withKind(errorf("open x: {}", wrap(newError("no such file"))), errorKind::open),
       errorKind::open, -1},
      // Through untagged wraps, with the exception's code.
      {"deep", errorf("verify state: {}", wrap(errorf("a: {}", wrap(exception)))),
       errorKind::exception, 2},
      // Two attempts: the first printed (%v), the retry wrapped: the retry decides.
      {"attempts", errorf("normal attempt: {}; retry: {}", exception, wrap(timeout)),
       errorKind::timeout, -1},
      // A join: its first member with a kind.
      {"join", join(newError("untagged"), timeout, exception), errorKind::timeout, -1},
      {"join wrapped", errorf("restore: {}", wrap(join(exception, busy))), errorKind::exception, 2},
  };
  for (const row& r : rows) {
    // For "join wrapped" the untagged "restore" layer is passed through, then the join's first
    // member decides: exception with code 2. The busy member after it has no say.
    const errorClass c = kindOf(r.err);
    EXPECT_EQ(c.kind, r.kind) << r.what;
    EXPECT_EQ(c.exceptionCode, r.code) << r.what;
  }
}

}  // namespace
}  // namespace vandrik
