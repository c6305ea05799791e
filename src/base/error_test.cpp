/*
 * Pins how an Error chain built with Wrap and Mark reads as text, how Is and Find reach a kind and
 * its code through the outer layers, and that a Result holds either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

const ErrorKind kTestKind{"test kind"};

TEST(ErrorTest, WrapKeepsTheCauseRecognisable) {
  const Error root(kTestKind, "connection refused", 503);
  const Error wrapped = root.Wrap("blob 3f2a9c0d11ab").Wrap("install F-16C/Viper");

  EXPECT_EQ(wrapped.text(), "install F-16C/Viper: blob 3f2a9c0d11ab: connection refused");
  // Asserted rather than expected, because the next line dereferences what Find returns for the
  // same kind.
  ASSERT_TRUE(wrapped.Is(kTestKind));
  EXPECT_EQ(wrapped.Find(kTestKind)->code(), 503);
  EXPECT_FALSE(wrapped.Is(kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  // cause() steps off one layer only: the outermost prefix goes and the inner one stays.
  EXPECT_EQ(wrapped.cause()->text(), "blob 3f2a9c0d11ab: connection refused");
}

TEST(ErrorTest, MarkKeepsTheTextAndBothKinds) {
  const ErrorKind kMark{"mark"};
  const Error root(kTestKind, "file in use", 32);
  const Error marked = root.Wrap("textures/a.dds").Mark(kMark);

  EXPECT_EQ(marked.text(), "textures/a.dds: file in use");
  EXPECT_TRUE(marked.Is(kMark));
  ASSERT_TRUE(marked.Is(kTestKind));
  EXPECT_EQ(marked.Find(kTestKind)->code(), 32);
}

TEST(ErrorTest, PlainFailureHasNoKind) {
  const Error e("something broke");
  EXPECT_EQ(e.kind(), nullptr);
  EXPECT_FALSE(e.Is(kTestKind));
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrFailure) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail("odd value " + std::to_string(v));
    return v / 2;
  };
  ASSERT_TRUE(half(8));
  EXPECT_EQ(*half(8), 4);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd value 3");
}

}  // namespace
}  // namespace crv
