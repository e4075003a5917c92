// Refusals and mount-number clashes against the reference service: a change
// the service refuses reaches "conflicts.log" and is undone on the mount, and
// a mount that learns that another mount has its number takes a new one and
// keeps what it made under the old one in a journal set aside.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "volume/client/fs.h"
#include "volume/client/journal.h"
#include "volume/client/testing/service_mount.h"
#include "volume/util/testing/log_capture.h"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;

class ConflictService : public testing::ServiceMountFixture {
 protected:
  // Polls are answered only when a commit wakes them: the mount learns of
  // nothing else meanwhile (a quota set at the service, say).
  void Tune(service::Options& o) override { o.pollHold = 60s; }
  Config Conf(const std::string& cache) {
    Config c = MountConfig(cache);
    c.CacheMax = 64 << 20;
    // Long, so that a batch leaves only when a test waits for it (fsync):
    // a create and the write after it travel as one operation.
    c.Interval = 5s;
    return c;
  }
  std::unique_ptr<FS> Mount(const std::string& cache) { return Start(Conf(cache)); }
  // Whether a fresh mount of the drive finds name in the root.
  bool OnTheService(const std::string& name) {
    auto look = Mount("look-" + std::to_string(looks_++));
    if (!look) return false;
    EntryReply e;
    bool there = look->Lookup(1, name, &e) == kOK;
    look->Close();
    return there;
  }
  // The names of the operations in the journal that the mount with this
  // cache directory set aside under the number; none when there is no such
  // journal.
  std::optional<std::vector<std::string>> SetAsideNames(const std::string& cache,
                                                        uint32_t number) {
    std::string aside;
    for (const auto& f : std::filesystem::directory_iterator(dir_ + "/" + cache + "/log")) {
      const std::string name = f.path().filename().string();
      if (name.rfind("journal.unsent-c" + std::to_string(number) + "-", 0) == 0 &&
          name.find(".blocks") == std::string::npos)
        aside = name;
    }
    if (aside.empty()) return std::nullopt;
    auto dir = OpenOsDir(dir_ + "/" + cache, false);
    if (!dir.ok()) return std::nullopt;
    auto file = (*dir)->Open("log/" + aside, OpenMode::kRead);
    if (!file.ok()) return std::nullopt;
    JournalRead old = readJournalFrom(**file);
    if (!old.rec.has_value()) return std::nullopt;
    std::vector<std::string> names;
    for (const JOp& j : old.rec->ops) names.push_back(j.Op.Name);
    return names;
  }
  int looks_ = 0;
};

const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)  )");

TEST_F(ConflictService, ARefusedChangeIsWrittenDownAndUndone) {
  auto m = Mount("cache");
  ASSERT_NE(m, nullptr);
  Caller who{1000, 1000, 022};
  EntryReply e;
  ASSERT_EQ(m->Mkdir(who, 1, "kept", 0755, &e), kOK);
  ASSERT_EQ(m->FsyncDir(1), kOK);
  // The mount still knows no quota; the service refuses what passes it.
  ASSERT_TRUE(svc_->SetQuota("home", 10, 0).ok());

  CreateReply c;
  ASSERT_EQ(m->Create(who, 1, "big", 0644, 0, &c), kOK);
  const uint64_t big = c.entry.nodeid;
  WriteReply w;
  ASSERT_EQ(m->Write(who, big, 0, std::string(100, 'b'), &w), kOK);
  vantrel::testing::LogCapture log;
  EXPECT_EQ(m->Fsync(big), kEIO) << "the open file's change was refused";
  EXPECT_EQ(m->Flush(big), kEIO);
  ASSERT_EQ(m->Release(big), kOK);

  std::string text = m->Conflicts(61440);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string line = text.substr(0, text.size() - 1);
  ASSERT_TRUE(std::regex_search(line, kStamp)) << line;
  EXPECT_EQ(std::regex_replace(line, kStamp, ""),
            "create /big  the drive is full: its quota is 10 bytes and 0 are in use");
  bool logged = false;
  for (const std::string& l : log.lines()) {
    logged = logged || l == "conflict: create /big  the drive is full: its quota is 10 bytes "
                            "and 0 are in use";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(m->status().Conflicts, 1);
  EXPECT_EQ(m->Lookup(1, "big", &e), kENOENT) << "the name is gone again";
  EXPECT_EQ(m->Lookup(1, "kept", &e), kOK);
  m->Close();
  EXPECT_FALSE(OnTheService("big"));
  EXPECT_TRUE(OnTheService("kept"));
}

TEST_F(ConflictService, AMountThatLearnsOfAClashTakesANewNumberAndLosesNothing) {
  auto m = Mount("cache");
  ASSERT_NE(m, nullptr);
  const uint32_t number = m->num.load();
  Caller who{1000, 1000, 022};
  EntryReply e;
  // The service answers the batch that another mount has the number.
  svc_->faults()->FailCalls("Commit", 409, 1, 0, "another mount has this number");
  vantrel::testing::LogCapture log;
  ASSERT_EQ(m->Mkdir(who, 1, "first", 0755, &e), kOK);
  (void)m->FsyncDir(1);  // EIO while the number changes, or 0 once the batch is refused
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (m->num.load() == number && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(m->num.load(), number);
  // The refusal is counted before the batch leaves the queue, and the name
  // is shown until it has left: wait for both.
  auto dealtWith = [&] {
    MountStatus s = m->status();
    return s.Conflicts >= 1 && s.Unsent == 0;
  };
  while (!dealtWith() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(dealtWith()) << "the refused batch has left the queue";

  // The change made under the old number is refused, written down and
  // undone here; it is not lost: the journal made under that number is set
  // aside whole.
  std::string text = m->Conflicts(61440);
  EXPECT_NE(text.find("  create /first  the service refused the batch: "), std::string::npos)
      << text;
  EXPECT_EQ(m->Lookup(1, "first", &e), kENOENT);
  auto names = SetAsideNames("cache", number);
  ASSERT_TRUE(names.has_value()) << "the old number's journal is set aside";
  EXPECT_EQ(*names, (std::vector<std::string>{"first"}));

  // What comes now is sent under the new number.
  ASSERT_EQ(m->Mkdir(who, 1, "later", 0755, &e), kOK);
  EXPECT_EQ(m->FsyncDir(1), kOK);
  EXPECT_EQ(m->status().Held, "");
  m->Close();
  EXPECT_TRUE(OnTheService("later"));
  EXPECT_FALSE(OnTheService("first"));
}

// Two mounts race on one name and on one file; the service takes the first
// to arrive, and the other sees its own change written down and undone.
TEST_F(ConflictService, TwoMountsRacingOnANameAndOnAFile) {
  auto a = Mount("a");
  ASSERT_NE(a, nullptr);
  Caller who{1000, 1000, 022};
  EntryReply e;
  CreateReply c;
  ASSERT_EQ(a->Create(who, 1, "name", 0644, 0, &c), kOK);
  ASSERT_EQ(a->Release(c.entry.nodeid), kOK);
  ASSERT_EQ(a->Create(who, 1, "file", 0644, 0, &c), kOK);
  const uint64_t file = c.entry.nodeid;
  ASSERT_EQ(a->Release(file), kOK);
  ASSERT_EQ(a->FsyncDir(1), kOK);

  auto b = Mount("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Lookup(1, "name", &e), kOK);
  ASSERT_EQ(b->Lookup(1, "file", &e), kOK);
  ASSERT_EQ(e.nodeid, file);
  OpenReply o;
  ASSERT_EQ(b->Open(file, 0, &o), kOK);
  // B's changes wait on B (the commit interval is long) while A's go first.
  ASSERT_EQ(b->Rename(1, "name", 1, "mine", 0), kOK);
  WriteReply w;
  ASSERT_EQ(b->Write(who, file, 0, "B's bytes", &w), kOK);
  ASSERT_EQ(a->Rename(1, "name", 1, "theirs", 0), kOK);
  ASSERT_EQ(a->Unlink(1, "file"), kOK);
  ASSERT_EQ(a->FsyncDir(1), kOK);

  EXPECT_EQ(b->Fsync(file), kEIO) << "B's write of the open file was refused";
  EXPECT_EQ(b->FsyncDir(1), kOK);
  ASSERT_EQ(b->Release(file), kOK);
  std::vector<std::string> lines;
  std::istringstream in(b->Conflicts(61440));
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, kStamp, ""));
  ASSERT_EQ(lines.size(), 2u) << b->Conflicts(61440);
  EXPECT_EQ(lines[0].rfind("rename /name to /mine  \"name\" is no longer in directory 1", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("write /file  ", 0), 0u) << lines[1];
  EXPECT_EQ(b->status().Conflicts, 2);
  // B shows what the service holds: A's outcome.
  EXPECT_EQ(b->Lookup(1, "theirs", &e), kOK);
  EXPECT_EQ(b->Lookup(1, "mine", &e), kENOENT);
  EXPECT_EQ(b->Lookup(1, "name", &e), kENOENT);
  EXPECT_EQ(b->Lookup(1, "file", &e), kENOENT);
  // A saw nothing go wrong.
  EXPECT_EQ(a->status().Conflicts, 0);
  EXPECT_EQ(a->Conflicts(61440), "");
  a->Close();
  b->Close();
  EXPECT_TRUE(OnTheService("theirs"));
  EXPECT_FALSE(OnTheService("mine"));
  EXPECT_FALSE(OnTheService("file"));
}

// Every kind of change, refused for real: B makes each change against what
// it last saw, A makes a competing one and commits first, and B then shows
// A's outcome with one line per refused change.
TEST_F(ConflictService, EachKindOfChangeLosesARaceTheSameWay) {
  auto a = Mount("a");
  ASSERT_NE(a, nullptr);
  Caller who{1000, 1000, 022};
  EntryReply e;
  CreateReply c;
  std::map<std::string, uint64_t> ino;
  for (const char* name : {"r-f", "a-f", "w-f"}) {
    ASSERT_EQ(a->Create(who, 1, name, 0644, 0, &c), kOK);
    ino[name] = c.entry.nodeid;
    ASSERT_EQ(a->Release(c.entry.nodeid), kOK);
  }
  ASSERT_EQ(a->FsyncDir(1), kOK);
  auto b = Mount("b");
  ASSERT_NE(b, nullptr);

  struct Case {
    const char* line;                    // B's line, up to the reason
    const char* why;                     // part of the service's reason
    std::function<void()> mine, theirs;  // B's change, A's change
    std::function<void()> after;         // what B shows then
  } cases[] = {
      {"create /c-x", "exists already",
       [&] {
         ASSERT_EQ(b->Create(who, 1, "c-x", 0644, 0, &c), kOK);
         ASSERT_EQ(b->Release(c.entry.nodeid), kOK);
       },
       [&] { ASSERT_EQ(a->Mkdir(who, 1, "c-x", 0755, &e), kOK); },
       [&] {
         ASSERT_EQ(b->Lookup(1, "c-x", &e), kOK);
         EXPECT_EQ(e.attr.mode & kTypeMask, kTypeDir) << "A's directory, not B's file";
       }},
      {"remove /r-f", "another mount moved it", [&] { ASSERT_EQ(b->Unlink(1, "r-f"), kOK); },
       [&] { ASSERT_EQ(a->Rename(1, "r-f", 1, "r-g", 0), kOK); },
       [&] {
         EXPECT_EQ(b->Lookup(1, "r-g", &e), kOK);
         EXPECT_EQ(b->Lookup(1, "r-f", &e), kENOENT);
       }},
      {"change attributes of /a-f", "does not exist",
       [&] {
         SetAttrRequest r;
         r.valid = kSetMode;
         r.mode = 0600;
         AttrReply at;
         ASSERT_EQ(b->SetAttr(ino["a-f"], r, &at), kOK);
       },
       [&] { ASSERT_EQ(a->Unlink(1, "a-f"), kOK); },
       [&] { EXPECT_EQ(b->Lookup(1, "a-f", &e), kENOENT); }},
      {"write /w-f", "does not exist",
       [&] {
         OpenReply o;
         ASSERT_EQ(b->Open(ino["w-f"], 0, &o), kOK);
         WriteReply w;
         ASSERT_EQ(b->Write(who, ino["w-f"], 0, "B's bytes", &w), kOK);
         ASSERT_EQ(b->Flush(ino["w-f"]), kOK);
         ASSERT_EQ(b->Release(ino["w-f"]), kOK);
       },
       [&] { ASSERT_EQ(a->Unlink(1, "w-f"), kOK); },
       [&] { EXPECT_EQ(b->Lookup(1, "w-f", &e), kENOENT); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    k.mine();
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    k.theirs();
  }
  ASSERT_EQ(a->FsyncDir(1), kOK);
  EXPECT_EQ(b->FsyncDir(1), kOK);

  std::vector<std::string> lines;
  std::istringstream in(b->Conflicts(61440));
  for (std::string l; std::getline(in, l);) lines.push_back(std::regex_replace(l, kStamp, ""));
  ASSERT_EQ(lines.size(), std::size(cases)) << b->Conflicts(61440);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(lines[i].rfind(std::string(cases[i].line) + "  ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].why), std::string::npos) << lines[i];
    cases[i].after();
  }
  EXPECT_EQ(b->status().Conflicts, static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(a->status().Conflicts, 0);
  a->Close();
  b->Close();
}

// Two mounts with one number for real: a copy of a mount's cache directory
// proves the number's key and takes the number over while the first mount
// still runs. The first one learns of it at its next batch, takes a new
// number and keeps what it made under the old one; the copy goes on.
TEST_F(ConflictService, OfTwoMountsWithOneNumberTheOneThatLearnsOfItLosesNothing) {
  auto a = Mount("a");
  ASSERT_NE(a, nullptr);
  Caller who{1000, 1000, 022};
  EntryReply e;
  ASSERT_EQ(a->Mkdir(who, 1, "a0", 0755, &e), kOK);
  ASSERT_EQ(a->FsyncDir(1), kOK);
  const uint32_t number = a->num.load();
  std::filesystem::copy(dir_ + "/a", dir_ + "/b", std::filesystem::copy_options::recursive);
  auto b = Mount("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->num.load(), number) << "the copy proved the number's key";
  ASSERT_EQ(b->Mkdir(who, 1, "b1", 0755, &e), kOK);
  ASSERT_EQ(b->FsyncDir(1), kOK);

  // A's next batch has the number of the one the copy sent.
  ASSERT_EQ(a->Mkdir(who, 1, "a1", 0755, &e), kOK);
  (void)a->FsyncDir(1);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((a->num.load() == number || a->status().Conflicts < 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(a->num.load(), number);
  EXPECT_NE(a->Conflicts(61440).find("  create /a1  the service refused the batch: "),
            std::string::npos)
      << a->Conflicts(61440);
  auto names = SetAsideNames("a", number);
  ASSERT_TRUE(names.has_value()) << "A's journal under the old number is set aside";
  EXPECT_EQ(*names, (std::vector<std::string>{"a1"}));

  // Both go on: A under its new number, the copy under the old one.
  ASSERT_EQ(a->Mkdir(who, 1, "a2", 0755, &e), kOK);
  EXPECT_EQ(a->FsyncDir(1), kOK);
  ASSERT_EQ(b->Mkdir(who, 1, "b2", 0755, &e), kOK);
  EXPECT_EQ(b->FsyncDir(1), kOK);
  EXPECT_EQ(b->num.load(), number);
  EXPECT_EQ(b->status().Conflicts, 0);
  a->Close();
  b->Close();
  for (const char* n : {"a0", "b1", "a2", "b2"}) EXPECT_TRUE(OnTheService(n)) << n;
  EXPECT_FALSE(OnTheService("a1"));
}

}  // namespace
}  // namespace vantrel::client
