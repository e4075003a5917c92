/*
 * Checks the number formats at their boundaries, and the exact bytes, escape sequences included,
 * that a progress line writes. A temporary file stands in for the terminal, with the active flag
 * forced on where output is wanted.
 */
#include "volume/util/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel {
namespace {

TEST(ProgressTest, NumbersForPeople) {
  const std::pair<int64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-45000, "-45,000"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(WithThousands(n), text) << n;
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
      {uint64_t{3} << 30, "3.0 GiB"}, {uint64_t{5} << 50, "5.0 PiB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(HumanBytes(n), text) << n;
}

// The file starts empty and is only appended to, so its position after the flush is the number of
// bytes written.
std::string Written(FILE* f) {
  std::fflush(f);
  long n = std::ftell(f);
  std::string s(static_cast<size_t>(n), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(s.data(), 1, s.size(), f), s.size());
  return s;
}

TEST(ProgressTest, ALineIsRewrittenAtMostTenTimesASecondAndClearedAtTheEnd) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    ProgressLine line(f, true);
    int calls = 0;
    // calls rises only when the text function runs, so it counts redraws, not calls of Show.
    for (int i = 0; i < 1000; ++i) line.Show([&] { return "step " + std::to_string(++calls); });
    EXPECT_EQ(calls, 1) << "a burst shows its first step only";
    // 120 ms is past the 100 ms limit, so the next Show is drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    line.Show([] { return std::string("later"); });
  }
  // The last "\r\33[K" comes from the destructor, which runs Done at the end of the inner scope.
  EXPECT_EQ(Written(f), "\rstep 1\33[K\rlater\33[K\r\33[K");
  std::fclose(f);
}

TEST(ProgressTest, NothingIsWrittenWhenTheStreamIsNoTerminal) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    ProgressLine line(f);  // a file is no terminal
    EXPECT_FALSE(line.active());
    line.Show([] { return std::string("step"); });
  }
  EXPECT_EQ(Written(f), "");
  std::fclose(f);
}

}  // namespace
}  // namespace vantrel
