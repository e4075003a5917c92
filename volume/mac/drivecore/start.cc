#include <chrono>

#include "volume/client/fs.h"
#include "volume/mac/drivecore/mount.h"

namespace vantrel::drivecore {
namespace {

// The mount object as the bridge holds it.
class FsMount : public Mount {
 public:
  explicit FsMount(std::unique_ptr<client::FS> fs) : fs_(std::move(fs)) {}
  client::Ops& ops() override { return *fs_; }
  // The mount object does not report its state yet; the front ends add
  // their own fields to the record.
  std::string Status() override { return "{}"; }
  std::string Conflicts(size_t) override { return ""; }
  void Close() override { fs_->Close(); }

 private:
  std::unique_ptr<client::FS> fs_;
};

}  // namespace

// The configuration the bridge gives every mount: the caller's values, a
// 1 s validity for names and attributes, and every item shown as the
// caller's own.
client::Config ConfigFor(const MountArgs& a) {
  client::Config c;
  c.Server = a.server;
  c.Token = a.token;
  c.Label = a.label;
  c.TTL = std::chrono::seconds(1);
  c.MapOwner = true;
  c.LocalUID = a.uid;
  c.LocalGID = a.gid;
  c.Notify = a.notify;
  return c;
}

std::unique_ptr<Mount> Wrap(std::unique_ptr<client::FS> fs) {
  return std::make_unique<FsMount>(std::move(fs));
}

Result<std::unique_ptr<Mount>> StartMount(const MountArgs& args) {
  ASSIGN_OR_RETURN(auto fs, client::FS::New(ConfigFor(args)));
  return Wrap(std::move(fs));
}

}  // namespace vantrel::drivecore
