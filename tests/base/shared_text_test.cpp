/*
 * Checks that a reader of SharedText, who keeps a copy and a version of its own, copies only after
 * a change and sees whole texts while another thread replaces them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/shared_text.h"

namespace corvella {
namespace {

TEST(SharedText, ReaderCopiesOnlyWhenTheTextChanged) {
  SharedText text("Anna's Laptop");
  std::string copy;
  // Starting from version 0, the first refresh has to deliver the initial text.
  std::uint64_t version = 0;
  EXPECT_TRUE(text.refresh(copy, version));
  EXPECT_EQ(copy, "Anna's Laptop");
  EXPECT_FALSE(text.refresh(copy, version));

  text.set("Anna's Laptop");  // the same text is no change
  EXPECT_FALSE(text.refresh(copy, version));

  text.set("Anna's Laptop #2");
  EXPECT_EQ(text.get(), "Anna's Laptop #2");
  EXPECT_TRUE(text.refresh(copy, version));
  EXPECT_EQ(copy, "Anna's Laptop #2");
  EXPECT_FALSE(text.refresh(copy, version));
}

TEST(SharedText, ReadersSeeWholeTextsWhileAWriterReplacesThem) {
  // The texts differ in letter and length, so any mixture of them equals neither.
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  SharedText text(first);
  // Declared after `text`, the jthread is joined before the text is destroyed, even when an
  // assertion leaves the test early.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) text.set(i % 2 == 0 ? second : first);
  });
  std::string copy;
  std::uint64_t version = 0;
  for (int i = 0; i < 2000; ++i) {
    text.refresh(copy, version);
    ASSERT_TRUE(copy == first || copy == second);
  }
}

}  // namespace
}  // namespace corvella
