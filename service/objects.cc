/*
 * Keeps each object as one file below root_, in a directory per drive. A put runs from Create
 * through Write to Finish: bytes gather in a buffer, go to a temporary file below root_/tmp, and
 * get their final name by a hard link. Reads go through Open, whose descriptor passes to a reader
 * that closes it. Put, ReadAll and ReadRange belong to the base class and use just Create and
 * OpenReader, so other stores can inherit them. Writers in one process share the counter that
 * names temporary files.
 */
#include "service/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "volume/proto/keys.h"

namespace vantrel::service {
namespace {

Status Errno(const std::string& what) {
  return Status::Error(what + ": " + std::strerror(errno));
}

// "/a/b" gives "/a" and "/a" gives "". Text without a slash comes back whole, since rfind yields
// npos; MakeDirs relies on both results to end its recursion.
std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Compares the bytes of two open files from their starts.
Result<bool> SameBytes(int a, int b) {
  std::vector<char> x(1 << 20), y(1 << 20);
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(a, x.data(), x.size(), off);
    if (n < 0) return Errno("read");
    ssize_t m = 0;
    // pread may return less than asked, so b is read until it matches the n bytes taken from a.
    while (m < n) {
      ssize_t k = pread(b, y.data() + m, n - m, off + m);
      if (k < 0) return Errno("read");
      if (k == 0) break;
      m += k;
    }
    if (m != n || std::memcmp(x.data(), y.data(), n) != 0) return false;
    // Reaching the end of a counts as equal even if b goes on, so Finish compares the sizes first.
    if (n == 0) return true;
    off += n;
  }
}

std::atomic<uint64_t> tmpCounter{0};

}  // namespace

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + dir);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Errno("sync " + dir);
  return {};
}

Result<std::string> ObjectFiles::PathOf(int64_t drive, std::string_view key) const {
  // The check comes before the key joins the path, so a key such as "blk/1/../../secret" ends here
  // with 400. With root "/r" and drive 7, "blk/3/1" becomes "/r/7/blk/3/1".
  if (!proto::ValidKey(key)) return Status::Error("not an object key: " + std::string(key), 400);
  return root_ + "/" + std::to_string(drive) + "/" + std::string(key);
}

Status ObjectFiles::MakeDirs(const std::string& dir) const {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::string parent = DirOf(dir);
  // Parents are made first; the recursion stops at the first directory that exists.
  if (parent != dir && !parent.empty()) RETURN_IF_ERROR(MakeDirs(parent));
  // Another writer may make the directory between the stat and the mkdir, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + dir);
  return SyncDir(parent);
}

ObjectFiles::Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
  // A name still held here means Finish stored nothing new: it was not called, it failed, or the
  // key was taken.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status ObjectFiles::Writer::Write(const char* p, size_t n) {
  constexpr size_t kBuffer = 1 << 20;
  if (buf_.size() + n < kBuffer) {
    buf_.append(p, n);
    return {};
  }
  // Older bytes must reach the file before the new piece. With 600000 bytes held, another 600000
  // would pass 1048576, so the first are written out and the second become the buffer; a piece of
  // 1 MiB or more skips the buffer.
  RETURN_IF_ERROR(Flush());
  if (n < kBuffer) {
    buf_.assign(p, n);
    return {};
  }
  return WriteAll(p, n);
}

Status ObjectFiles::Writer::Flush() {
  RETURN_IF_ERROR(WriteAll(buf_.data(), buf_.size()));
  buf_.clear();
  return {};
}

Status ObjectFiles::Writer::WriteAll(const char* p, size_t n) {
  while (n > 0) {
    // write may take only part of the bytes, so the loop moves on by k and tries again after a
    // signal.
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Errno("write object");
    }
    p += k;
    n -= static_cast<size_t>(k);
    written_ += k;
  }
  return {};
}

Result<PutOutcome> ObjectFiles::Writer::Finish() {
  RETURN_IF_ERROR(Flush());
  if (::fsync(fd_) != 0) return Errno("sync object");
  RETURN_IF_ERROR(files_->MakeDirs(DirOf(final_)));
  // Unlike rename, link never replaces an existing name. Of two writers racing for one key, one
  // gets the name and the other sees EEXIST and compares.
  if (::link(tmp_.c_str(), final_.c_str()) == 0) {
    ::unlink(tmp_.c_str());
    tmp_.clear();
    RETURN_IF_ERROR(SyncDir(DirOf(final_)));
    return PutOutcome::kStored;
  }
  if (errno != EEXIST) return Errno("link object");
  int other = ::open(final_.c_str(), O_RDONLY | O_CLOEXEC);
  if (other < 0) return Errno("open object");
  struct stat st;
  bool same = false;
  // Differing lengths settle the answer without reading: "same" against "same and more" is 4
  // against 13.
  if (::fstat(other, &st) == 0 && st.st_size == written_) {
    auto r = SameBytes(fd_, other);
    if (!r.ok()) {
      ::close(other);
      return r.status();
    }
    same = *r;
  }
  ::close(other);
  return same ? PutOutcome::kSame : PutOutcome::kOther;
}

Result<std::unique_ptr<ObjectStore::Writer>> ObjectFiles::Create(int64_t drive,
                                                                 std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  // A hard link cannot cross file systems, so temporary files stay under the same root as the
  // objects.
  std::string tmpDir = root_ + "/tmp";
  RETURN_IF_ERROR(MakeDirs(tmpDir));
  auto w = std::unique_ptr<Writer>(new Writer);
  // The pointer is not owned: the store must outlive its writers, as Finish calls MakeDirs through
  // it.
  w->files_ = this;
  w->final_ = path;
  w->tmp_ = tmpDir + "/" + std::to_string(::getpid()) + "-" + std::to_string(++tmpCounter);
  // Finish reads the file back to compare it, hence O_RDWR. O_EXCL refuses a leftover file of the
  // same name.
  w->fd_ = ::open(w->tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w->fd_ < 0) {
    // Cleared so that the destructor does not unlink a file this writer did not create.
    w->tmp_.clear();
    return Errno("create object");
  }
  return std::unique_ptr<ObjectStore::Writer>(std::move(w));
}

Result<PutOutcome> ObjectStore::Put(int64_t drive, std::string_view key,
                                    std::string_view bytes) const {
  ASSIGN_OR_RETURN(auto w, Create(drive, key));
  RETURN_IF_ERROR(w->Write(bytes.data(), bytes.size()));
  return w->Finish();
}

Result<std::optional<int64_t>> ObjectFiles::Size(int64_t drive, std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file or directory on the way means no object; other failures stay errors, so a
    // disk fault is not taken for absence.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<int64_t>();
    return Errno("stat object");
  }
  return std::optional<int64_t>(st.st_size);
}

Result<std::pair<int, int64_t>> ObjectFiles::Open(int64_t drive, std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::pair<int, int64_t>(-1, 0);
    return Errno("open object");
  }
  struct stat st;
  // Asking the descriptor, not the path, ties the size to the very file that will be read.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Errno("stat object");
  }
  return std::pair<int, int64_t>(fd, st.st_size);
}

namespace {

class FileReader : public ObjectStore::Reader {
 public:
  FileReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileReader() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    // Stops at the size seen on opening: with size 10, offset 8 and n 5, it returns 2 bytes.
    while (got < n && offset + static_cast<int64_t>(got) < size_) {
      ssize_t k = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Errno("read object");
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  int64_t size_;
};

}  // namespace

Result<std::unique_ptr<ObjectStore::Reader>> ObjectFiles::OpenReader(int64_t drive,
                                                                     std::string_view key) const {
  ASSIGN_OR_RETURN(auto opened, Open(drive, key));
  if (opened.first < 0) return std::unique_ptr<Reader>();
  return std::unique_ptr<Reader>(new FileReader(opened.first, opened.second));
}

Result<std::string> ObjectStore::ReadAll(int64_t drive, std::string_view key, int64_t max) const {
  ASSIGN_OR_RETURN(auto r, OpenReader(drive, key));
  if (!r) return Status::Error("no object " + std::string(key), 404);
  // Checked before ReadRange allocates the whole size. ReadRange opens the object anew, so a
  // removal in between still ends in 404.
  if (r->size() > max) return Status::Error("object " + std::string(key) + " is too large");
  return ReadRange(drive, key, 0, r->size());
}

Result<std::string> ObjectStore::ReadRange(int64_t drive, std::string_view key, int64_t off,
                                           int64_t len) const {
  ASSIGN_OR_RETURN(auto r, OpenReader(drive, key));
  if (!r) return Status::Error("no object " + std::string(key), 404);
  // The end may equal the size: of 10 bytes, offset 6 with length 4 passes and length 5 fails.
  if (off < 0 || len < 0 || off + len > r->size())
    return Status::Error("object " + std::string(key) + " holds no bytes " + std::to_string(off) +
                         " to " + std::to_string(off + len));
  std::string out(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ASSIGN_OR_RETURN(size_t n, r->ReadAt(off + static_cast<int64_t>(got), out.data() + got,
                                         out.size() - got));
    // Without this check an object that ends early would keep the loop running forever.
    if (n == 0) return Status::Error("read object " + std::string(key) + ": short");
    got += n;
  }
  return out;
}

Status ObjectFiles::Remove(int64_t drive, std::string_view key) const {
  ASSIGN_OR_RETURN(std::string path, PathOf(drive, key));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove object");
  return {};
}

Status ObjectFiles::ForEach(
    int64_t drive, const std::function<void(const std::string&, int64_t, int64_t)>& fn) const {
  std::string base = root_ + "/" + std::to_string(drive);
  for (const char* kind : {"blk", "seg"}) {
    std::string kdir = base + "/" + kind;
    DIR* d1 = ::opendir(kdir.c_str());
    if (!d1) continue;
    while (dirent* m = ::readdir(d1)) {
      if (m->d_name[0] == '.') continue;
      std::string mdir = kdir + "/" + m->d_name;
      DIR* d2 = ::opendir(mdir.c_str());
      if (!d2) continue;
      while (dirent* o = ::readdir(d2)) {
        if (o->d_name[0] == '.') continue;
        std::string key = std::string(kind) + "/" + m->d_name + "/" + o->d_name;
        // Stray files are skipped, so fn gets only keys that PathOf accepts.
        if (!proto::ValidKey(key)) continue;
        struct stat st;
        // An object removed since readdir listed it is passed over.
        if (::stat((mdir + "/" + o->d_name).c_str(), &st) != 0) continue;
        fn(key, st.st_size,
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      }
      ::closedir(d2);
    }
    ::closedir(d1);
  }
  return {};
}

}  // namespace vantrel::service
