// Runs `vantrel debug journal` on journals written by the journal itself,
// whole, torn and of no use, and reads its JSON lines back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "volume/client/journal.h"
#include "volume/proto/json.h"

namespace vantrel::client {
namespace {

// code stays -1 when the command could not be started or was ended by a signal, so it cannot pass
// for an exit status of 0 or 1.
struct Outcome {
  int code = -1;
  std::vector<proto::Json> lines;  // standard output, one JSON value a line
  std::string err;                 // standard error
};

// popen carries only standard output, so the shell sends standard error to errFile, which is read
// back afterwards. Both paths stand in single quotes in the shell command and so must not hold
// one.
Outcome DebugJournal(const std::string& path, const std::string& errFile) {
  Outcome r;
  std::string cmd = std::string(VANTREL_BIN) + " debug journal '" + path + "' 2>'" + errFile + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Waits for the command to end, so errFile is complete before it is opened below.
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) r.lines.push_back(proto::Json::parse(line));
  FILE* e = fopen(errFile.c_str(), "r");
  if (e) {
    for (size_t n; (n = fread(buf, 1, sizeof buf, e)) > 0;) r.err.append(buf, n);
    fclose(e);
  }
  return r;
}

class DebugJournalCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root_ = std::string(tmp ? tmp : "/tmp") + "/vantrel-debug-journal-XXXXXX";
    // mkdtemp writes over the six X in place, so root_ itself is passed and then holds the real
    // name.
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    auto d = OpenOsDir(root_, false);
    ASSERT_TRUE(d.ok());
    dir_ = std::move(*d);
    // A header, two operations (one with inline data), a cut and a flushed
    // record acknowledging the first operation.
    Journal j(dir_, root_);
    JOp a, b;
    a.Op.Kind = proto::kOpCreate;
    a.Op.Ino = 21;
    a.Op.Name = "a.txt";
    b.Op.Kind = proto::kOpWrite;
    b.Op.Ino = 21;
    // The digits 1 to 9 are the usual check input of CRC-32C, whose result e3069283 the first test
    // looks for.
    b.Blks.push_back({0, "", 9, proto::Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0});
    ASSERT_TRUE(j.begin(HeaderRecord(7, 42, 1, 10, 4096, 2), {OpRecord(11, a)}).ok());
    j.op(12, b);
    ASSERT_EQ(j.cut(3, 99, 2), CutResult::kDurable);
    j.add(FlushedRecord(11, 3));
    ASSERT_TRUE(j.sync());
    // Taken after the sync, with all five records written: the offset at which a clean reading
    // must end.
    size_ = static_cast<uint64_t>(j.length());
  }
  // Runs even when an assertion in SetUp has failed, so a half-made directory goes too.
  void TearDown() override { (void)std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string JournalPath() { return root_ + "/log/journal"; }
  Outcome Show(const std::string& path) { return DebugJournal(path, root_ + "/stderr"); }

  std::string root_;
  std::shared_ptr<Dir> dir_;
  uint64_t size_ = 0;
};

TEST_F(DebugJournalCmd, PrintsEveryRecordWhereItLiesAndTheVerdict) {
  Outcome r = Show(JournalPath());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 6u);
  std::vector<int> kinds;
  uint64_t at = 0;
  for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
    const auto& l = r.lines[i];
    EXPECT_EQ(l["offset"], at) << "records follow each other";
    // length leaves out 8 bytes of framing: a record at 0 with length 40 puts the next at 48.
    at += 8 + l["length"].get<uint64_t>();
    kinds.push_back(l["record"]["Kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 2, 5, 6}));
  EXPECT_EQ(r.lines[0]["record"]["Client"], 7);
  EXPECT_EQ(r.lines[2]["record"]["Op"]["Blks"][0]["Data"]["len"], 9);
  EXPECT_EQ(r.lines[2]["record"]["Op"]["Blks"][0]["Data"]["crc32c"], "e3069283");
  const auto& v = r.lines.back()["verdict"];
  EXPECT_TRUE(v["usable"]);
  EXPECT_TRUE(v["stop"]["clean"]);
  EXPECT_EQ(v["stop"]["offset"], size_);
  EXPECT_EQ(v["flushed"], 11);
  // Operation 12 alone is left, since the flushed record names 11.
  EXPECT_EQ(v["ops"], 1);
  EXPECT_FALSE(v["redo"]) << "the flushed record answered the batch";
}

TEST_F(DebugJournalCmd, SaysWhereAndWhyReadingStopped) {
  Outcome whole = Show(JournalPath());
  ASSERT_EQ(whole.lines.size(), 6u);
  const uint64_t lastAt = whole.lines[4]["offset"];
  // A record takes at least 8 bytes, so losing 3 tears only the last one: four records still
  // print, and the verdict makes five lines.
  ASSERT_EQ(truncate(JournalPath().c_str(), static_cast<off_t>(size_ - 3)), 0);
  Outcome torn = Show(JournalPath());
  EXPECT_EQ(torn.code, 1);
  ASSERT_EQ(torn.lines.size(), 5u) << "the records before the torn one";
  const auto& v = torn.lines.back()["verdict"];
  EXPECT_TRUE(v["usable"]);
  EXPECT_FALSE(v["stop"]["clean"]);
  EXPECT_EQ(v["stop"]["offset"], lastAt);
  EXPECT_NE(v["stop"]["why"].get<std::string>().find("cut short"), std::string::npos);
  EXPECT_NE(
      torn.err.find("vantrel: debug journal: reading stopped at byte " + std::to_string(lastAt)),
      std::string::npos)
      << torn.err;

  // Emptied first, as growing the file alone would keep the old records; the second call then
  // fills it with 4096 zero bytes.
  ASSERT_EQ(truncate(JournalPath().c_str(), 0), 0);
  ASSERT_EQ(truncate(JournalPath().c_str(), 4096), 0);
  Outcome zeros = Show(JournalPath());
  EXPECT_EQ(zeros.code, 1);
  ASSERT_EQ(zeros.lines.size(), 1u);
  EXPECT_FALSE(zeros.lines[0]["verdict"]["usable"]);
  EXPECT_NE(zeros.err.find("no usable journal"), std::string::npos) << zeros.err;

  // Unlike the zeroed file, this one fails at opening, before anything is printed, so there is not
  // even a verdict.
  Outcome missing = Show(root_ + "/log/none");
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.lines.empty());
  EXPECT_NE(missing.err.find("vantrel: debug journal: "), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace vantrel::client
