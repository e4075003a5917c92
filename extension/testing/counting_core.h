// A core for the front end's tests: every call reaches the real C interface
// (over whatever core dc_mount starts; the tests install the fake one), and
// the calls the front end's decisions are about are counted or made to fail.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extension/core.h"
#include "extension/platform/errors.h"

namespace vantrel::extension::testing {

class CountingCore : public DriveCore {
 public:
  struct MountCall {
    std::string server, token, label, cacheDir;
    uint64_t cacheMiB = 0;
    uint32_t uid = 0, gid = 0;
    bool notify = false;
  };

  uint64_t mount(const char* server, const char* token, const char* label, const char* cacheDir,
                 uint64_t cacheMiB, uint32_t uid, uint32_t gid, dc_notify notify,
                 char** err) override {
    {
      std::lock_guard<std::mutex> l(mu);
      mounts.push_back({server, token, label, cacheDir, cacheMiB, uid, gid, notify != nullptr});
      if (failSilently) {
        failSilently = false;
        return 0;  // no message
      }
    }
    return DriveCore::mount(server, token, label, cacheDir, cacheMiB, uid, gid, notify, err);
  }
  void unmount(uint64_t h) override {
    bump(unmounts);
    DriveCore::unmount(h);
  }
  void endWaits(uint64_t h) override {
    bump(endedWaits);
    DriveCore::endWaits(h);
  }
  int getattr(uint64_t h, uint64_t ino, dc_attr* out) override {
    {
      std::lock_guard<std::mutex> l(mu);
      if (failGetattr.count(ino) != 0) return fskit::kEIO;
    }
    return DriveCore::getattr(h, ino, out);
  }
  int lookup(uint64_t h, uint64_t parent, const char* name, dc_attr* out) override {
    bump(lookups);
    return DriveCore::lookup(h, parent, name, out);
  }
  int remove(uint64_t h, uint64_t parent, const char* name, int isDir) override {
    bump(removes);
    return DriveCore::remove(h, parent, name, isDir);
  }
  int setattr(uint64_t h, uint64_t ino, uint32_t valid, uint32_t mode, uint32_t uid, uint32_t gid,
              uint64_t size, int64_t atime, int64_t mtime, dc_attr* out) override {
    {
      std::lock_guard<std::mutex> l(mu);
      setattrMasks.push_back(valid);
    }
    return DriveCore::setattr(h, ino, valid, mode, uid, gid, size, atime, mtime, out);
  }
  int readdir(uint64_t h, uint64_t ino, char** buf, uint64_t* len) override {
    bump(readdirs);
    return DriveCore::readdir(h, ino, buf, len);
  }
  int open(uint64_t h, uint64_t ino) override {
    bump(opens);
    return DriveCore::open(h, ino);
  }
  int close(uint64_t h, uint64_t ino) override {
    bump(closes);
    return DriveCore::close(h, ino);
  }
  int read(uint64_t h, uint64_t ino, uint64_t offset, void* buf, int64_t size,
           int64_t* count) override {
    {
      std::lock_guard<std::mutex> l(mu);
      readSizes.push_back(size);
    }
    return DriveCore::read(h, ino, offset, buf, size, count);
  }
  int write(uint64_t h, uint64_t ino, uint64_t offset, const void* buf, int64_t size) override {
    {
      std::lock_guard<std::mutex> l(mu);
      writeSizes.push_back(size);
    }
    return DriveCore::write(h, ino, offset, buf, size);
  }
  int fsync(uint64_t h, uint64_t ino) override {
    bump(fsyncs);
    return DriveCore::fsync(h, ino);
  }
  int statfs(uint64_t h, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
             uint64_t* ffree) override {
    bump(statfses);
    return DriveCore::statfs(h, bsize, blocks, bfree, files, ffree);
  }

  int count(const int& c) {
    std::lock_guard<std::mutex> l(mu);
    return c;
  }
  // Waits until counter c reaches n.
  void waitFor(const int& c, int n) {
    std::unique_lock<std::mutex> l(mu);
    while (c < n) changed.wait(l);
  }

  std::mutex mu;  // a leaf; guards every field below
  std::condition_variable changed;  // a counter moved
  std::vector<MountCall> mounts;
  bool failSilently = false;
  std::set<uint64_t> failGetattr;
  std::vector<uint32_t> setattrMasks;
  std::vector<int64_t> readSizes, writeSizes;
  int unmounts = 0, endedWaits = 0, lookups = 0, removes = 0, readdirs = 0, opens = 0,
      closes = 0, fsyncs = 0, statfses = 0;

 private:
  void bump(int& c) {
    std::lock_guard<std::mutex> l(mu);
    c++;
    changed.notify_all();
  }
};

}  // namespace vantrel::extension::testing
