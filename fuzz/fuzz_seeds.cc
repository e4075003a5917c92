// Writes valid inputs for the fuzz targets: fuzz_seeds DIR makes
// DIR/record_stream_fuzz/* (one stream per record kind) and DIR/segment_fuzz/*.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "volume/proto/codec.h"
#include "volume/proto/records.h"
#include "volume/proto/segment.h"

namespace vantrel::proto {
namespace {

void Write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

Attr FileAttr(uint64_t size) {
  return Attr{0100644, 501, 20, 0, 1, size, 1'700'000'000'000'000'000, 1'700'000'000'100'000'000,
              1'700'000'000'200'000'000};
}

Op MakeOp(uint8_t kind, uint64_t dir, uint64_t ino, std::string name) {
  Op op;
  op.Kind = kind;
  op.Dir = dir;
  op.Ino = ino;
  op.Name = std::move(name);
  op.Time = 1'700'000'000'000'000'000;
  return op;
}

std::vector<Op> SampleOps() {
  Op create = MakeOp(kOpCreate, 1, 1001, "report.txt");
  create.Attr = FileAttr(0);
  create.New = (7ull << 32) + 1;
  Op write = MakeOp(kOpWrite, 0, 1001, "");
  write.Attr = FileAttr(20 << 20);
  write.Blocks = {{0, "blk/7/1", 0, 1 << 24}, {1, "", 0, 4 << 20}};
  write.Base = (7ull << 32) + 1;
  write.New = (7ull << 32) + 2;
  write.HasBase = true;
  write.BaseBlocks = {{0, "blk/3/9", 0, 1 << 24}};
  Op rename = MakeOp(kOpRename, 1, 1001, "report.txt");
  rename.Dir2 = 2;
  rename.Name2 = "final.txt";
  rename.Replaced = 1002;
  Op link = MakeOp(kOpCreate, 2, 1003, "latest");
  link.Attr = Attr{0120777, 501, 20, 0, 1, 9, 0, 0, 0};
  link.Target = "final.txt";
  return {create, write, rename, link, MakeOp(kOpRemove, 2, 1003, "latest")};
}

DirSnap Snap(uint64_t dir, bool gone, bool unchanged) {
  DirSnap d;
  d.Dir = dir;
  d.Gone = gone;
  d.Unchanged = unchanged;
  return d;
}

}  // namespace
}  // namespace vantrel::proto

int main(int argc, char** argv) {
  using namespace vantrel::proto;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  auto streams = dir / "record_stream_fuzz";
  std::vector<Op> ops = SampleOps();
  Write(streams, "commit", Encode(CommitReq{5, 77, ops, "seg/7/5", 4 << 20,
                                            {{"blk/7/1", 1 << 24}, {"seg/7/5", 4 << 20}}, true,
                                            true}));
  Entry file{"final.txt", 1001, FileAttr(20 << 20), (7ull << 32) + 2, "",
             {{0, "blk/7/1", 0, 1 << 24}, {1, "seg/7/5", 0, 4 << 20}}};
  Entry link{"latest", 1003, Attr{0120777, 501, 20, 0, 1, 9, 0, 0, 0}, 9, "final.txt", {}};
  DirSnap snap{2, false, false, 41, Attr{040755, 501, 20, 0, 2, 0, 0, 0, 0}, 12, {file, link}};
  Write(streams, "watch", Encode(WatchResp{{snap, Snap(3, true, false), Snap(4, false, true)}}));
  Write(streams, "poll", Encode(PollResp{{1, 2, 1001}, false, {"e1", 99, -3}, {1 << 30, 12, 0, 0}}));
  Write(streams, "hello", Encode(HelloResp{7, "team", 42, ""}));
  Write(streams, "commitresp",
        Encode(CommitResp{{{0, "exists"}}, {{3, 1004}}, {1}, {"blk/7/1"}, {2}, {1, 2, 3, 4}}));
  Write(streams, "ops", Encode(ops));
  Write(dir / "segment_fuzz", "segment", EncodeSegment(std::string(64, 'x'), ops));
  Write(dir / "segment_fuzz", "empty", EncodeSegment("", {}));
  return 0;
}
