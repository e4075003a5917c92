// The front end over real mounts of the reference service on loopback,
// through the test host: a tree imported on the service browsed through the
// synthetic root, enumeration of a large directory in small batches, reads
// across block edges, changes seen by a second volume and announced to it by
// its notices, deactivation with changes unsent, and a volume whose service
// stopped.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "extension/attributes.h"
#include "extension/drive_file_system.h"
#include "extension/host/test_host.h"
#include "extension/identity.h"
#include "service/import.h"
#include "service/server.h"

namespace vantrel::extension {
namespace {

using namespace fskit;
using fskit::host::TestHost;
namespace stdfs = std::filesystem;

constexpr size_t kBlock = 16 << 20;
constexpr int kMany = 5000;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 4096);
  return s;
}

// One front end, as one Mac's extension: its file system, its host.
struct Front {
  std::shared_ptr<DriveFileSystem> fs;
  std::unique_ptr<TestHost> host;
  FSItemRef drive;
};

class VolumeServiceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (base_ != nullptr) return;  // the suites share one seed
    base_ = new stdfs::path(stdfs::temp_directory_path() /
                            ("vantrel-ext-itest-" + std::to_string(getpid())));
    stdfs::remove_all(*base_);
    const stdfs::path seed = *base_ / "seed";
    stdfs::create_directories(seed / "docs/deep");
    big_ = new std::string(Pattern(2 * kBlock + 12345));
    std::ofstream(seed / "big", std::ios::binary) << *big_;
    std::ofstream(seed / "docs/readme.txt") << "read me\n";
    std::ofstream(seed / "docs/deep/x") << "x";
    // The large directory is a tree of its own, imported only where it is
    // enumerated: importing it takes most of a test's time.
    stdfs::create_directories(*base_ / "seed-many/many");
    for (int i = 0; i < kMany; i++) {
      char name[16];
      std::snprintf(name, sizeof name, "f%05d", i);
      std::ofstream(*base_ / "seed-many/many" / name) << i;
    }
  }
  static void TearDownTestSuite() {}
  // The seed the suites share: made by the first, removed at exit.
  static stdfs::path* base_;
  static std::string* big_;

 protected:

  void SetUp() override {
    dir_ = *base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    service::Options o;
    o.dataDir = (dir_ / "svc").string();
    o.create = true;
    o.pollHold = std::chrono::milliseconds(500);
    o.keepAlive = std::chrono::seconds(1);
    auto svc = service::Service::Open(o);
    ASSERT_TRUE(svc.ok()) << svc.status().message();
    svc_ = std::move(*svc);
    ASSERT_TRUE(svc_->CreateDrive("home").ok());
    auto tok = svc_->AddToken("home");
    ASSERT_TRUE(tok.ok());
    token_ = tok->token;
    auto imported = service::Import(*svc_, "home", (*base_ / "seed").string());
    ASSERT_TRUE(imported.ok()) << imported.status().message();
    if (many_) {
      imported = service::Import(*svc_, "home", (*base_ / "seed-many").string());
      ASSERT_TRUE(imported.ok()) << imported.status().message();
    }
    auto port = svc_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().message();
  }

  void TearDown() override {
    for (auto& f : fronts_) {
      if (f->host->volume()) {
        f->host->deactivate();
        f->host->unload();
      }
      EXPECT_EQ(f->host->checkReplies(), std::vector<std::string>{});
    }
    fronts_.clear();
    if (svc_) svc_->Stop();
    svc_.reset();
    stdfs::remove_all(dir_);
  }

  Environment Env(const std::string& who) {
    Environment e = Environment::current();
    const std::string caches = (dir_ / who).string();
    e.cachesDirectories = [caches] { return std::vector<std::string>{caches}; };
    e.realUserID = [] { return 4321u; };
    e.realGroupID = [] { return 8765u; };
    return e;
  }

  // A loaded and activated front end with its own cache directory.
  Front& Mount(const std::string& who) {
    auto f = std::make_unique<Front>();
    f->fs = std::make_shared<DriveFileSystem>(Env(who));
    f->host = std::make_unique<TestHost>(f->fs, f->fs);
    EXPECT_TRUE(f->host->load("vantvolume://" + who).ok());
    auto a = f->host->activate({"-o", "server=" + svc_->url() + ",token=" + token_ + ",label=" + who +
                                          ",cache=256"});
    EXPECT_TRUE(a.ok()) << a.err();
    if (a.ok()) {
      auto d = f->host->lookup(f->host->root(), "drive");
      EXPECT_TRUE(d.ok());
      if (d.ok()) f->drive = d.result->item;
    }
    fronts_.push_back(std::move(f));
    return *fronts_.back();
  }

  bool many_ = false;
  stdfs::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::string token_;
  std::vector<std::unique_ptr<Front>> fronts_;
};

stdfs::path* VolumeServiceTest::base_ = nullptr;
std::string* VolumeServiceTest::big_ = nullptr;
struct SeedCleanup {
  ~SeedCleanup() {
    if (VolumeServiceTest::base_ != nullptr) stdfs::remove_all(*VolumeServiceTest::base_);
  }
} seedCleanup;

TEST_F(VolumeServiceTest, BrowsesTheImportedTreeThroughTheSyntheticRoot) {
  Front& a = Mount("a");
  ASSERT_TRUE(a.drive);
  TestHost& h = *a.host;
  auto top = h.readdir(h.root());
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].name, "drive");
  EXPECT_EQ(top[2].id, 101u);

  auto entries = h.readdir(a.drive, 4096, true);
  std::map<std::string, host::PackedEntry> by;
  for (auto& e : entries) by[e.name] = e;
  ASSERT_EQ(by.size(), 2u);
  const FSItemAttributes& big = *by["big"].attributes;
  EXPECT_EQ(big.type(), FSItemType::file);
  EXPECT_EQ(big.size(), big_->size());
  EXPECT_EQ(big.allocSize(), allocSize(big_->size()));
  EXPECT_EQ(big.uid(), 4321u) << "every item shows the mount's owner";
  EXPECT_EQ(big.gid(), 8765u);
  EXPECT_EQ(big.parentID(), 101u);
  EXPECT_GT(big.fileID(), 101u);
  EXPECT_EQ(by["docs"].attributes->type(), FSItemType::directory);

  auto readme = h.walk("drive/docs/readme.txt");
  ASSERT_TRUE(readme);
  auto attrs = h.getattr(readme);
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs.result->attributes.size(), 8u);
  auto docs = h.walk("drive/docs");
  EXPECT_EQ(attrs.result->attributes.parentID(), itemID(std::dynamic_pointer_cast<Item>(docs)->ino));
  ASSERT_TRUE(h.open(readme).ok());
  std::string got;
  ASSERT_TRUE(h.read(readme, 0, 100, &got).ok());
  EXPECT_EQ(got, "read me\n");
  h.close(readme);
  int err = 0;
  EXPECT_FALSE(h.walk("drive/docs/none", &err));
  EXPECT_EQ(err, kENOENT);

  auto status = h.getxattr(h.root(), std::string(kIdentifier) + ".status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.result->value.rfind(R"({"Drive":"home",)", 0), 0u) << status.result->value;
  FSStatFSResult st = h.volume()->volumeStatistics();
  EXPECT_EQ(st.blockSize, 4096u);
  EXPECT_GE(st.totalBlocks, st.freeBlocks);
}

// The drive holds a directory of 5,000 files besides the small tree.
class LargeDirectoryTest : public VolumeServiceTest {
 protected:
  LargeDirectoryTest() { many_ = true; }
};

TEST_F(LargeDirectoryTest, EnumeratesInSmallBatches) {
  Front& a = Mount("a");
  TestHost& h = *a.host;
  auto many = h.walk("drive/many");
  ASSERT_TRUE(many);
  // Batches of about 40 rows: cookies continue where the last batch ended,
  // and the verifier holds while the directory does not change.
  std::vector<std::string> names;
  std::set<FSDirectoryVerifier> verifiers;
  FSDirectoryCookie cookie = 0;
  int batches = 0;
  for (;;) {
    host::Batch b = h.enumerate(many, cookie, 1024, false);
    ASSERT_EQ(b.err, 0);
    if (b.entries.empty()) break;
    batches++;
    for (auto& e : b.entries) {
      EXPECT_EQ(e.nextCookie, cookie + 1) << e.name;
      cookie = e.nextCookie;
      names.push_back(e.name);
    }
    verifiers.insert(b.verifier);
  }
  ASSERT_EQ(names.size(), static_cast<size_t>(kMany) + 2);
  EXPECT_GT(batches, 100);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(names[2], "f00000");
  EXPECT_EQ(names.back(), "f04999");
  EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(verifiers.size(), 1u);

  // A change in the directory: a new enumeration sees it, under another
  // verifier.
  ASSERT_TRUE(h.create(many, "g-new", FSItemType::file).ok());
  host::Batch first = h.enumerate(many, 0, 1024, false);
  ASSERT_EQ(first.err, 0);
  EXPECT_NE(first.verifier, *verifiers.begin());
  auto again = h.readdir(many, 64 << 10);
  ASSERT_EQ(again.size(), static_cast<size_t>(kMany) + 3);
  EXPECT_EQ(again.back().name, "g-new");
}

TEST_F(VolumeServiceTest, ReadsAcrossBlockEdges) {
  Front& a = Mount("a");
  TestHost& h = *a.host;
  auto big = h.walk("drive/big");
  ASSERT_TRUE(big);
  ASSERT_TRUE(h.open(big).ok());
  // Several openers of one item, reading at once across the edges.
  std::vector<std::thread> readers;
  struct Read {
    int64_t at;
    size_t len;
    std::string got;
    int err = -1;
  };
  std::vector<Read> reads = {{kBlock - 4096, 1 << 20, "", -1},
                             {2 * kBlock - 10, 20, "", -1},
                             {0, 100, "", -1},
                             {static_cast<int64_t>(big_->size()) - 5, 100, "", -1}};
  for (auto& r : reads) {
    readers.emplace_back([&h, &big, &r] {
      ASSERT_TRUE(h.open(big).ok());
      r.err = h.read(big, r.at, r.len, &r.got).err();
    });
  }
  for (auto& t : readers) t.join();
  for (auto& r : reads) {
    EXPECT_EQ(r.err, 0) << r.at;
    EXPECT_TRUE(r.got == big_->substr(static_cast<size_t>(r.at), r.len)) << r.at;
  }
  EXPECT_EQ(reads[3].got.size(), 5u) << "fewer bytes at the end of the file";
  h.close(big);
}

TEST_F(VolumeServiceTest, ChangesReachASecondVolume) {
  Front& a = Mount("a");
  TestHost& h = *a.host;
  auto dir = h.create(a.drive, "made", FSItemType::directory);
  ASSERT_TRUE(dir.ok()) << dir.err();
  auto f = h.create(dir.result->item, "f", FSItemType::file, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(h.open(f.result->item).ok());
  const std::string content = Pattern(kBlock + 100);
  ASSERT_TRUE(h.write(f.result->item, 0, content).ok());
  h.close(f.result->item);
  ASSERT_TRUE(h.symlink(dir.result->item, "link", "f").ok());
  auto g = h.create(a.drive, "gone", FSItemType::file);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(h.remove(g.result->item, a.drive, "gone").ok());
  auto readme = h.walk("drive/docs/readme.txt");
  ASSERT_TRUE(readme);
  ASSERT_TRUE(h.rename(readme, h.walk("drive/docs"), "readme.txt", dir.result->item, "moved").ok());
  FSItemSetAttributesRequest chmod;
  chmod.setMode(0640);
  chmod.setSize(4);
  ASSERT_TRUE(h.setattr(readme, chmod).ok());
  ASSERT_EQ(h.sync().err(), 0);

  Front& b = Mount("b");
  TestHost& o = *b.host;
  auto seen = o.readdir(o.walk("drive/made"));
  std::vector<std::string> names;
  for (auto& e : seen) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f", "link", "moved"}));
  auto of = o.walk("drive/made/f");
  ASSERT_TRUE(of);
  ASSERT_TRUE(o.open(of).ok());
  std::string got;
  ASSERT_TRUE(o.read(of, 0, content.size() + 10, &got).ok());
  EXPECT_TRUE(got == content);
  o.close(of);
  EXPECT_EQ(o.getattr(of).result->attributes.mode(), 0600u);
  auto moved = o.getattr(o.walk("drive/made/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.result->attributes.mode(), 0640u);
  EXPECT_EQ(moved.result->attributes.size(), 4u);
  EXPECT_EQ(o.readlink(o.walk("drive/made/link")).result->contents.data(), "f");
  int err = 0;
  EXPECT_FALSE(o.walk("drive/gone", &err));
  EXPECT_EQ(err, kENOENT);
  EXPECT_FALSE(o.walk("drive/docs/readme.txt", &err));

  // B holds the directory; A's new entry in it reaches B as an
  // invalidation of that directory, and B's next lookup finds it.
  auto bdir = o.walk("drive/made");
  ASSERT_TRUE(o.open(bdir, 1).ok());
  const size_t before = o.kernel().taken().size();
  ASSERT_TRUE(h.create(dir.result->item, "later", FSItemType::file).ok());
  ASSERT_EQ(h.sync().err(), 0);
  auto after = [&](const std::vector<host::Invalidation>& v) {
    std::vector<host::Invalidation> out;
    for (size_t i = before; i < v.size(); i++) {
      if (v[i].item == bdir) out.push_back(v[i]);
    }
    return out;
  };
  o.kernel().waitFor([&](const std::vector<host::Invalidation>& v) { return !after(v).empty(); });
  for (auto& i : after(o.kernel().taken())) {
    EXPECT_EQ(i.action, kFSKernelCacheInvalidate);
    EXPECT_EQ(i.coherency, 1) << "as granted at the open";
  }
  EXPECT_TRUE(o.lookup(bdir, "later").ok());
}

TEST_F(VolumeServiceTest, DeactivationSendsWhatWasUnsent) {
  {
    Front& a = Mount("a");
    TestHost& h = *a.host;
    auto f = h.create(a.drive, "unsent", FSItemType::file);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(h.open(f.result->item).ok());
    ASSERT_TRUE(h.write(f.result->item, 0, "not synced").ok());
    // No close, no synchronize: deactivation hands it over and waits.
    ASSERT_EQ(h.deactivate().err(), 0);
    ASSERT_EQ(h.unload().err(), 0);
  }
  Front& b = Mount("b");
  auto f = b.host->walk("drive/unsent");
  ASSERT_TRUE(f);
  std::string got;
  ASSERT_TRUE(b.host->open(f).ok());
  ASSERT_TRUE(b.host->read(f, 0, 100, &got).ok());
  EXPECT_EQ(got, "not synced");
  b.host->close(f);
}

TEST_F(VolumeServiceTest, OneLiveMountPerCacheDirectory) {
  Front& a = Mount("a");
  ASSERT_TRUE(a.drive);
  // A second extension of the same user with the same id: the cache
  // directory is the first one's, and the core refuses to share it.
  auto fs = std::make_shared<DriveFileSystem>(Env("a"));
  TestHost h(fs, fs);
  ASSERT_TRUE(h.load("vantvolume://again").ok());
  const std::vector<std::string> opts = {"server=" + svc_->url() + ",token=" + token_};
  EXPECT_EQ(h.activate(opts).err(), kEIO);
  const stdfs::path failed = dir_ / "a/mounts/default/mount-error";
  std::ifstream in(failed);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("in use by another mount"), std::string::npos) << message;
  // Another id is another directory: both mounts live side by side.
  auto other = h.activate({opts[0] + ",id=second"});
  EXPECT_TRUE(other.ok()) << other.err();
  EXPECT_TRUE(h.walk("drive/docs"));
  EXPECT_EQ(h.deactivate().err(), 0);
  EXPECT_EQ(h.unload().err(), 0);
  EXPECT_EQ(h.checkReplies(), std::vector<std::string>{});
}

// Takes the place of a stopped service on its port: accepts connections,
// reads the first line of each request and never answers, as a service that
// hangs does. Tests wait until a request of a given kind has arrived.
class SilentService {
 public:
  explicit SilentService(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0;
    if (bound_) accepter_ = std::thread([this] { Accept(); });
  }
  ~SilentService() {
    shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : readers_) t.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits until a request line containing one of the texts arrived.
  void WaitForRequest(const std::vector<std::string>& texts) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      for (auto& line : lines_) {
        for (auto& t : texts) {
          if (line.find(t) != std::string::npos) return;
        }
      }
      arrived_.wait(l);
    }
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(c);
      readers_.emplace_back([this, c] { Read(c); });
    }
  }
  void Read(int c) {
    std::string got;
    char b[512];
    for (;;) {
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
      size_t eol;
      while ((eol = got.find("\r\n")) != std::string::npos) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(got.substr(0, eol));
        arrived_.notify_all();
        got.erase(0, eol + 2);
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  bool bound_ = false;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable arrived_;  // a line arrived
  std::vector<std::string> lines_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
};

TEST_F(VolumeServiceTest, DeactivationEndsTheCallsOfAHungService) {
  Front& a = Mount("a");
  TestHost& h = *a.host;
  auto big = h.walk("drive/big");
  ASSERT_TRUE(big);
  ASSERT_TRUE(h.open(big).ok());
  const int port = std::stoi(svc_->url().substr(svc_->url().rfind(':') + 1));
  svc_->Stop();
  SilentService silent(port);
  ASSERT_TRUE(silent.bound());
  // A block never read: its read waits for the service that does not answer.
  auto p = h.startRead(big, 2 * kBlock, 4096);
  silent.WaitForRequest({"/c/Blocks", "/c/Sign", " /o/", " /s/"});
  // Deactivation ends that wait: the read answers with the error it ended
  // in, and the unmount does not wait out the request's time limit.
  ASSERT_EQ(h.deactivate().err(), 0);
  auto o = p->get();
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.err(), kEIO);
  EXPECT_EQ(h.unload().err(), 0);
}

}  // namespace
}  // namespace vantrel::extension
