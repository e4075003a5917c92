#include "service/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "service/commit.h"
#include "volume/proto/keys.h"
#include "volume/util/clock.h"

namespace vantrel::service {
namespace {

constexpr size_t kOpsPerBatch = 1000;

struct Item {
  std::string path;  // local path
  std::string name;
  size_t parent;     // index of the parent directory in the list; the top has none
  struct stat st;
};

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

proto::Attr AttrOf(const struct stat& st) {
  proto::Attr a;
  a.Mode = st.st_mode;
  a.Uid = st.st_uid;
  a.Gid = st.st_gid;
  a.Nlink = 1;
  a.Size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  a.Atime = Ns(st.st_atim);
  a.Mtime = Ns(st.st_mtim);
  a.Ctime = Ns(st.st_ctim);
  return a;
}

// Lists the tree below the top, parents before their children.
Status Walk(const std::string& top, std::vector<Item>* out, ImportStats* stats) {
  for (size_t i = 0; i < out->size(); ++i) {
    if (!S_ISDIR((*out)[i].st.st_mode)) continue;
    std::string path = (*out)[i].path;
    DIR* d = ::opendir(path.c_str());
    if (!d) return Status::Error("open " + path + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      Item it;
      it.path = path + "/" + n;
      it.name = n;
      it.parent = i;
      if (::lstat(it.path.c_str(), &it.st) != 0)
        return Status::Error("stat " + it.path + ": " + std::strerror(errno));
      if (!S_ISDIR(it.st.st_mode) && !S_ISREG(it.st.st_mode) && !S_ISLNK(it.st.st_mode)) {
        stats->skipped++;
        continue;
      }
      out->push_back(std::move(it));
    }
  }
  return {};
}

}  // namespace

Result<ImportStats> Import(Service& svc, const std::string& drive, const std::string& dir,
                           const ImportProgress& progress) {
  ImportStats stats;
  ASSIGN_OR_RETURN(DriveRow d, svc.Drive(drive));
  std::vector<Item> items(1);
  items[0].path = dir;
  items[0].parent = 0;
  if (::stat(dir.c_str(), &items[0].st) != 0 || !S_ISDIR(items[0].st.st_mode))
    return Status::Error(dir + " is not a directory");
  RETURN_IF_ERROR(Walk(dir, &items, &stats));

  uint32_t client = 0;
  uint64_t firstIno = 0;
  {
    ASSIGN_OR_RETURN(auto txn, svc.meta().Write());
    ASSIGN_OR_RETURN(client, txn->NewClient(d.id, "import"));
    ASSIGN_OR_RETURN(auto cur, txn->GetDrive(d.id));
    if (!cur) return Status::Error("no drive named " + drive);
    firstIno = cur->nextIno;
    cur->nextIno += items.size();
    RETURN_IF_ERROR(txn->PutDriveCounters(*cur));
    RETURN_IF_ERROR(txn->Commit());
  }
  uint64_t counter = 0, blockNo = 0, batch = 0;
  auto version = [&] { return (uint64_t{client} << 32) | ++counter; };

  std::vector<uint64_t> ino(items.size(), 0);
  ino[0] = kRootIno;
  std::string buf;
  for (size_t start = 1; start < items.size(); start += kOpsPerBatch) {
    size_t end = std::min(items.size(), start + kOpsPerBatch);
    proto::CommitReq req;
    req.Batch = ++batch;
    req.Nonce = batch;
    req.LastWins = true;
    for (size_t i = start; i < end; ++i) {
      const Item& it = items[i];
      ino[i] = firstIno + i;
      proto::Op op;
      op.Kind = proto::kOpCreate;
      op.Dir = ino[it.parent];
      op.Ino = ino[i];
      op.Name = it.name;
      op.Attr = AttrOf(it.st);
      op.Time = Ns(it.st.st_mtim);
      op.IsDir = S_ISDIR(it.st.st_mode);
      op.New = version();
      if (S_ISLNK(it.st.st_mode)) {
        buf.assign(static_cast<size_t>(it.st.st_size) + 1, '\0');
        ssize_t n = ::readlink(it.path.c_str(), buf.data(), buf.size());
        if (n < 0) return Status::Error("readlink " + it.path + ": " + std::strerror(errno));
        op.Target.assign(buf.data(), static_cast<size_t>(n));
        stats.links++;
      } else if (S_ISREG(it.st.st_mode)) {
        int fd = ::open(it.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Status::Error("open " + it.path + ": " + std::strerror(errno));
        buf.resize(kBlockSize);
        for (uint32_t idx = 0;; ++idx) {
          size_t got = 0;
          while (got < buf.size()) {
            ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (got == 0) break;
          std::string key = proto::BlockKey(client, ++blockNo);
          auto put = svc.objects().Put(d.id, key, std::string_view(buf.data(), got));
          if (!put.ok()) {
            ::close(fd);
            return put.status();
          }
          op.Blocks.push_back(proto::Block{idx, key, 0, static_cast<int32_t>(got)});
          req.Objects.push_back(proto::Object{key, static_cast<int64_t>(got)});
          stats.bytes += static_cast<int64_t>(got);
          if (got < buf.size()) break;
        }
        ::close(fd);
        // The size is what was read, should the file have changed meanwhile.
        op.Attr.Size = 0;
        for (const auto& b : op.Blocks) op.Attr.Size += static_cast<uint64_t>(b.Len);
        stats.files++;
      } else {
        stats.dirs++;
      }
      req.Ops.push_back(std::move(op));
      if (progress && S_ISREG(it.st.st_mode)) progress(stats);
    }

    ASSIGN_OR_RETURN(auto txn, svc.meta().Write());
    ASSIGN_OR_RETURN(auto out, ApplyCommit(*txn, svc.objects(), d.id, client, req, NowNs()));
    if (!out.rollback) RETURN_IF_ERROR(txn->Commit());
    if (!out.resp.Again.empty()) return Status::Error("import: objects vanished while importing");
    for (const auto& m : out.resp.Merged) ino[start + static_cast<size_t>(m.Op)] = m.Ino;
    for (const auto& r : out.resp.Refused) {
      stats.refused.push_back(items[start + static_cast<size_t>(r.Op)].path + ": " + r.Why);
    }
    if (out.seq) svc.Published(d.id, out.seq);
    if (progress) progress(stats);
  }
  return stats;
}

}  // namespace vantrel::service
