/*
 * Compares the JSON text of hand-filled records with exact strings, so a changed key, order or
 * number format fails here. The records cover full, empty and held mounts and a drive name with a
 * bad byte.
 */
#include "volume/client/status.h"

#include <gtest/gtest.h>

namespace vantrel::client {
namespace {

TEST(StatusJSON, CompactKeysInOrderNumbersAsNumbers) {
  MountStatus s;
  s.Drive = "team \"A\"\n";
  // The largest uint64_t shows that the figure passes through neither a signed integer nor a
  // double.
  s.Bytes = 18446744073709551615u;
  s.Files = 12;
  s.Quota = 1 << 30;
  s.Unsent = 3;
  s.UnsentBytes = 4096;
  s.OldestUnsent = 1.25;
  s.Conflicts = 1;
  s.Nodes = 9;
  s.Cache = {100, 200, 5, 7, -1};
  s.Service = "the service refuses the token";
  s.Uploads = 2;
  EXPECT_EQ(StatusJSON(s),
            R"({"Drive":"team \"A\"\n","Mountpoint":"","Pid":0,"Bytes":18446744073709551615,)"
            R"("Files":12,"Quota":1073741824,"Unsent":3,"UnsentBytes":4096,"OldestUnsent":1.25,)"
            R"("Conflicts":1,"Nodes":9,"Cache":{"Bytes":100,"Max":200,"Staged":5,"Hits":7,"Misses":-1},)"
            R"("Service":"the service refuses the token","Uploads":2})");
}

TEST(StatusJSON, NothingPendingShowsZeros) {
  MountStatus s;
  s.Drive = "d";
  EXPECT_EQ(StatusJSON(s),
            R"({"Drive":"d","Mountpoint":"","Pid":0,"Bytes":0,"Files":0,"Quota":0,"Unsent":0,)"
            R"("UnsentBytes":0,"OldestUnsent":0,"Conflicts":0,"Nodes":0,)"
            R"("Cache":{"Bytes":0,"Max":0,"Staged":0,"Hits":0,"Misses":0},"Service":"","Uploads":0})");
}

TEST(StatusJSON, HeldShowsOnlyWhileTheMountIsHeld) {
  MountStatus s;
  EXPECT_EQ(StatusJSON(s).find("Held"), std::string::npos);
  s.Held = "another mount has this mount's number 7";
  // The closing brace is part of the tail, which proves that Held is the last key.
  const std::string tail =
      R"(,"Service":"","Uploads":0,"Held":"another mount has this mount's number 7"})";
  std::string j = StatusJSON(s);
  ASSERT_GT(j.size(), tail.size());
  EXPECT_EQ(j.substr(j.size() - tail.size()), tail) << "last, after Service and Uploads";
}

TEST(StatusJSON, BadUTF8InTheDriveNameDoesNotFail) {
  MountStatus s;
  // The literal is split because b is a hex digit and would join the escape.
  s.Drive = "a\xff" "b";
  // Byte 0xff becomes the three bytes of U+FFFD.
  EXPECT_EQ(StatusJSON(s).substr(0, 21), "{\"Drive\":\"a\xef\xbf\xbd" "b\",\"Mou");
}

}  // namespace
}  // namespace vantrel::client
