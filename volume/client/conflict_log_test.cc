// The conflict log's lines: escaping of names and reasons, the time, the
// line forms, and the tail that the volume shows.
#include "volume/client/conflict_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "volume/util/testing/temp_dir.h"

namespace vantrel::client {
namespace {

TEST(ConflictLog, EscapesWhatCouldForgeALineOrHideText) {
  struct Case {
    // std::string and not a C string, because one case has a NUL inside; it is built with its
    // length of 5, as a plain literal would end at the NUL.
    std::string in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"two  spaces \"quoted\"", "two  spaces \"quoted\""},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},  // a name that looks like an escape stays readable as itself
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Kwiped", "\\x1b[2Kwiped"},
      {"bell\a back\b del\x7f", "bell\\x07 back\\x08 del\\x7f"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"rlo \xe2\x80\xae"
       "txt.exe",
       "rlo \\u202etxt.exe"},
      {"line sep \xe2\x80\xa8 x", "line sep \\u2028 x"},
      {"zero\xe2\x80\x8bwidth", "zero\\u200bwidth"},
      {"bom \xef\xbb\xbf", "bom \\ufeff"},
  };
  // The invalid UTF-8 cases show that decoding fails one byte at a time. For ed a0 80 the decoder
  // arrives at U+D800, a surrogate, and returns 0, so ed is escaped alone, and a0 and 80 then fail
  // as first bytes. The cut e6 97 fails because its first byte asks for three bytes and two are
  // left.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.out) << c.out;
    // Nothing that ends or rewrites a line survives.
    std::string got = EscapeText(c.in);
    // The cast matters where char is signed: the UTF-8 bytes that are kept would be negative there
    // and count as below 0x20.
    for (char ch : got) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.out;
    }
  }
}

// Sets TZ for the life of the object (and back after).
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* was = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (was) had_ = was;
    // Kept apart from the value, so that a TZ that was set but empty is not restored as unset.
    set_ = was != nullptr;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself, so the C library is told of the change here and
    // again in the destructor.
    tzset();
  }
  ~Zone() {
    if (set_) {
      setenv("TZ", had_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string had_;
  bool set_ = false;
};

TEST(ConflictLog, TheTimeIsLocalWithItsZone) {
  // 2026-03-01 13:05:09.750 UTC.
  const int64_t at = 1772370309'750'000'000;
  // POSIX writes the offset with its sign reversed, so <+01>-1 is one hour east of UTC. For
  // <-0330>3:30 the offset is -12600 seconds: the sign is taken off, 12600 / 3600 gives 3 and
  // 12600 % 3600 / 60 gives 30. The 750 ms of the input are dropped, not rounded up.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-03-01T13:05:09Z"},
      {"<+01>-1", "2026-03-01T14:05:09+01:00"},
      {"<-0330>3:30", "2026-03-01T09:35:09-03:30"},
      {"<+0545>-5:45", "2026-03-01T18:50:09+05:45"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so TZ has its old value back before the next case sets it.
    Zone z(c.tz);
    EXPECT_EQ(ConflictTime(at), c.want) << c.tz;
  }
}

TEST(ConflictLog, TheFileLineCarriesTheTimeAndTheLogLineDoesNot) {
  EXPECT_EQ(ConflictLine("2026-03-01T14:05:09+01:00", "write /a/b", "the drive is full"),
            "2026-03-01T14:05:09+01:00  write /a/b  the drive is full\n");
  EXPECT_EQ(ConflictLogLine("write /a/b", "the drive is full"),
            "conflict: write /a/b  the drive is full");
  // Description and reason are escaped alike in both.
  EXPECT_EQ(ConflictLine("T", "create /a\nT  forged  x", "why\r"),
            "T  create /a\\nT  forged  x  why\\r\n");
  EXPECT_EQ(ConflictLogLine("create /a\nb", "x\n"), "conflict: create /a\\nb  x\\n");
}

TEST(ConflictLog, TheTailStartsAtALine) {
  struct Case {
    const char* what;
    std::string tail;
    // The size of the whole log, not of tail. Compared with n, it decides whether anything was cut
    // off; ConflictTail cannot tell whether the byte before the tail was a newline, so once total
    // is above n it drops everything up to the first newline, even a complete line.
    uint64_t total;
    size_t n;
    std::string want;
  } cases[] = {
      {"short log: all of it", "a\nb\n", 4, 10, "a\nb\n"},
      {"exactly n: all of it, even mid-line", "bc\nd\n", 5, 5, "bc\nd\n"},
      {"longer: from after the first newline", "bc\nde\nf\n", 100, 8, "de\nf\n"},
      {"longer, starting at a line: that line is dropped too", "ab\ncd\n", 100, 6, "cd\n"},
      {"longer, no newline: all n bytes", "abcdef", 100, 6, "abcdef"},
      {"more bytes given than n: only the last n count", "xx\nab\ncd\n", 100, 6, "cd\n"},
      {"empty", "", 0, 10, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConflictTail(c.tail, c.total, c.n), c.want) << c.what;
  }
}

class ConflictFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = vantrel::testing::MakeTempDir("vantrel-conflict");
    auto d = OpenOsDir(path_, false);
    ASSERT_TRUE(d.ok());
    log_.open(std::shared_ptr<Dir>(std::move(*d)));
  }
  void TearDown() override { std::filesystem::remove_all(path_); }

  // Appends lines of varying length up to about size bytes; returns the file.
  std::string Fill(size_t size) {
    auto f = log_.appender();
    EXPECT_NE(f, nullptr);
    std::string all;
    // The size is checked before a line is added, so the result ends with a whole line and may
    // pass size; Fill(10) writes exactly one. The run of n's goes from 0 to 96 letters, so that
    // the line lengths differ.
    for (int i = 0; all.size() < size; ++i) {
      std::string line = ConflictLine("2026-03-01T14:05:09Z",
                                      "write /dir/" + std::string(i % 97, 'n') + std::to_string(i),
                                      "the service refused the batch: 409");
      log_.append(*f, line);
      all += line;
    }
    return all;
  }

  std::string path_;
  ConflictLog log_;
};

TEST_F(ConflictFile, IsMadePrivateAndOnlyAppendedTo) {
  EXPECT_EQ(log_.tail(61440), "") << "no file yet";
  std::string first = Fill(10);
  struct stat st {};
  ASSERT_EQ(::stat((path_ + "/conflicts.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string second = Fill(10);
  EXPECT_EQ(log_.tail(61440), first + second) << "a second refusal appends";
}

TEST_F(ConflictFile, TheTailOfALongLogBeginsRightAfterANewline) {
  std::string all = Fill(100 * 1024);
  ASSERT_GT(all.size(), 100u * 1024);
  std::string got = log_.tail(61440);
  EXPECT_LT(got.size(), 61440u);
  // The longest line Fill writes here is below 200 bytes, and no more than the piece up to the
  // first newline is dropped.
  EXPECT_GT(got.size(), 61440u - 200) << "only the cut line is dropped";
  ASSERT_EQ(all.compare(all.size() - got.size(), got.size(), got), 0) << "the log's end";
  EXPECT_EQ(all[all.size() - got.size() - 1], '\n') << "starts at a line";
}

TEST_F(ConflictFile, TheTailOfAShortLogIsAllOfIt) {
  std::string all = Fill(1024);
  EXPECT_EQ(log_.tail(61440), all);
}

TEST(ConflictLogOff, WithoutACacheDirectoryThereIsNoFile) {
  // open is not called, so dir_ stays null and both methods return before they touch the disk.
  ConflictLog log;
  EXPECT_EQ(log.appender(), nullptr);
  EXPECT_EQ(log.tail(61440), "");
}

}  // namespace
}  // namespace vantrel::client
