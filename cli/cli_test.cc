// Runs the built vantrel executable: what debug encode writes, debug decode
// reads back to the same JSON, and failures exit non-zero with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "volume/proto/json.h"

namespace {

struct Outcome {
  int code;
  std::string out;  // standard output and error
};

// The redirection is appended to the end of cmd, so in a pipeline it applies to the last command,
// whose exit code is also the one returned. An error from an earlier command shows up only through
// what the last one makes of its input.
Outcome Shell(const std::string& cmd) {
  Outcome r{-1, ""};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A command ended by a signal has no exit code and yields -1, which no test here expects.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp ? tmp : "/tmp") + "/vantrel-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Returns the path in single quotes, ready to be put into a shell command but not to be opened
  // directly. A second call with the same name replaces the content, as the first test's loop does
  // with in.json.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return "'" + path + "'";
  }

  std::string dir_;
};

TEST_F(Cli, EncodeThenDecodeGivesTheSameJson) {
  struct Case {
    const char* type;
    const char* json;
  } cases[] = {
      {"HelloReq", R"({"Label":"mac","Client":7})"},
      {"CommitReq",
       R"({"Batch":5,"Ops":[{"Kind":1,"Dir":1,"Ino":1001,"Name":"ré.txt","Attr":{"Mode":33188}},)"
       R"({"Kind":5,"Ino":1001,"Attr":{"Size":20},"Blocks":[{"Key":"blk/7/1","Len":20}]}],)"
       R"("Seg":"seg/7/5","LastWins":true})"},
      {"[]Op", R"([{"Kind":2,"Dir":1,"Name":"a","Attr":{}},{"Attr":{}}])"},
  };
  for (const auto& c : cases) {
    std::string in = File("in.json", c.json);
    // Compact, and indented (long arrays and objects broken over lines).
    for (const char* form : {" --value", " --value --pretty"}) {
      // The type is quoted because the brackets of []Op are pattern characters to the shell.
      Outcome r = Shell(std::string(VANTREL_BIN) + " debug encode '" + c.type + "' < " + in +
                        " | " + VANTREL_BIN + " debug decode" + form);
      ASSERT_EQ(r.code, 0) << c.type << form << ": " << r.out;
      // Both sides are parsed before the comparison, so line breaks and indentation do not count.
      EXPECT_EQ(vantrel::proto::Json::parse(r.out), vantrel::proto::Json::parse(c.json))
          << c.type << form;
      // Compact output ends in one newline, so it counts as one line. The indented form breaks
      // only what is wider than 100 bytes; the case's JSON is written without spaces, so its
      // length stands for that width, and only the CommitReq case breaks.
      size_t lines = std::count(r.out.begin(), r.out.end(), '\n');
      EXPECT_EQ(lines > 1, std::string(form).find("pretty") != std::string::npos &&
                               std::string_view(c.json).size() > 100)
          << c.type << form << ": " << r.out;
    }
  }
  // Without --value: one line per message, the definitions naming the fields.
  std::string in = File("hello.json", R"({"Label":"mac"})");
  std::string stream = dir_ + "/hello.bin";
  ASSERT_EQ(Shell(std::string(VANTREL_BIN) + " debug encode HelloReq < " + in + " > '" + stream +
                  "'").code, 0);
  Outcome r = Shell(std::string(VANTREL_BIN) + " debug decode < '" + stream + "'");
  ASSERT_EQ(r.code, 0) << r.out;
  // The definition takes bytes 0 to 43 and the value bytes 44 to 52, 53 in all. Client was not
  // given, so it appears among the fields but not in the value.
  EXPECT_EQ(r.out,
            R"({"at":0,"size":44,"define":"#65","kind":"record","name":"HelloReq","fields":[)"
            R"({"name":"Label","type":"text"},{"name":"Client","type":"uint"}]})"
            "\n"
            R"({"at":44,"size":9,"type":"#65","value":{"Label":"mac"}})"
            "\n");

  // A cut stream: what was read whole, then where and why it stopped.
  ASSERT_EQ(truncate(stream.c_str(), 50), 0);
  // Cut to 50 bytes, the stream keeps 6 of the value's 9: one for the length and 5 of the 8 it
  // announces. The definition before it is whole and must still be printed.
  r = Shell(std::string(VANTREL_BIN) + " debug decode '" + stream + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(R"("define":"#65")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vantrel: debug decode: stopped at byte 44: record stream: truncated: a "
                       "message of 8 bytes where 5 are left"),
            std::string::npos)
      << r.out;
  // The annotated listing has to stop at the same place, again with the definition printed first
  // and exit code 1.
  r = Shell(std::string(VANTREL_BIN) + " debug decode --bytes '" + stream + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("definition of #65 HelloReq (record), 44 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stopped: record stream: truncated"), std::string::npos) << r.out;
}

TEST_F(Cli, FailuresExitNonZeroWithTheReason) {
  struct Case {
    std::string cmd;
    const char* message;
    // Rows that name no code expect 1, the code of a command that ran and failed; usage errors
    // give 2 explicitly. The files are all written while the table is built, before any command
    // runs, so each row needs a file name of its own.
    int code = 1;
  } cases[] = {
      {" debug encode Nope < " + File("a.json", "{}"), "vantrel: debug encode: no record is named \"Nope\""},
      {" debug encode HelloReq < " + File("b.json", R"({"Client":-1})"), "json Client: an integer"},
      {" debug encode HelloReq < " + File("c.json", "{"), "standard input is not JSON"},
      {" debug decode " + File("d.bin", "\x05\xff\x82\x02\x07"), "vantrel: debug decode: stopped at byte 0: record stream: truncated"},
      {" debug decode " + dir_ + "/missing", "cannot read"},
      // Usage errors exit 2.
      {" nope", "vantrel: ", 2},
      {" debug encode", "vantrel: TYPE is required", 2},
      {"", "vantrel: \"vantrel\" needs a command\nRun \"vantrel --help\" for the list.", 2},
      {" debug", "vantrel: \"vantrel debug\" needs a command", 2},
      {" debug decdoe x", "vantrel: \"vantrel debug\" has no command \"decdoe\"", 2},
  };
  for (const auto& c : cases) {
    // Each cmd begins with its own space, and the empty one runs the executable without arguments.
    Outcome r = Shell(VANTREL_BIN + c.cmd);
    EXPECT_EQ(r.code, c.code) << c.cmd;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.cmd << ": " << r.out;
  }
}

}  // namespace
