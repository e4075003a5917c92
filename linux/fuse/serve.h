// One mount from start to end: checks the mount point, starts the core,
// attaches it to the kernel, serves until the mount is unmounted or the
// process is told to stop, then closes the core. The command line's mount
// daemon is a thin shell over Serve.
//
// The mount's cache directory holds, besides the core's files:
//   "mount.lock"  locked (flock) by the daemon for its whole life, so that
//                 two mounts never share one cache directory;
//   "pid"         {"Pid":N,"Mountpoint":"..."} from the mount until its core
//                 is closed: how `vantrel unmount DIR` finds the daemon to
//                 stop, and learns when the mount has ended;
//   "mount-error" the text of the last failed start; a mount that comes up
//                 removes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "linux/fuse/attach.h"
#include "volume/client/ops.h"
#include "volume/util/status.h"

namespace vantrel::fuse {

struct MountSpec {
  std::string mountpoint;  // absolute
  std::string server;      // the service's address, shown (without secrets) as the source
  std::string cacheDir;    // made and checked by the caller (MakePrivateDir)
  bool allowOther = false;
  bool debug = false;
};

// A started core as the attachment needs it. close() ends the mount object:
// it returns when everything recorded has been committed and nothing of the
// mount runs any more.
struct Core {
  client::Ops* ops = nullptr;
  StatusSource source;
  std::function<void()> close;
  // When set, it makes the kernel's mount instead of the attachment over ops:
  // another front end answers the kernel itself (the FSKit front end's
  // host), and the core's notices reach the kernel through it, not through
  // Serve. close runs after the mount has ended and before the attachment
  // it made is destroyed.
  std::function<Result<std::unique_ptr<Attachment>>(const AttachOptions&)> attach;
};

// Receives the core's change notices (parent, name, ino).
using NotifyFn = std::function<void(uint64_t, const std::string&, uint64_t)>;
// Starts the core, its notices going to notify. May take as long as the
// service takes to answer.
using StartCore = std::function<Result<Core>(NotifyFn notify)>;

// Ok when dir is an existing, empty directory that is not a mount already.
// Otherwise a one-line message saying what to do.
Status CheckMountpoint(const std::string& dir);

// Ok when the FUSE device (/dev/fuse) can be opened for reading and writing;
// otherwise FuseDeviceMessage of the error.
Status CheckFuseDevice(const std::string& device = "/dev/fuse");

// Why the FUSE device could not be opened, with the error number itself (the
// same text means different fixes: a missing module, a device node the user
// may not open, a container without the device) and what to do about it.
std::string FuseDeviceMessage(const std::string& device, int err);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread
// it starts afterwards, so that Serve's signal waiter is the one that sees
// them. The mount daemon calls it first, before any thread exists.
void BlockTerminationSignals();
// The signals BlockTerminationSignals blocks: SIGINT, SIGTERM and SIGHUP.
sigset_t TerminationSignals();

// Waits for the termination signals (blocked in every thread by
// BlockTerminationSignals) on a thread of its own. While nothing was attached
// yet, a signal ends the process at once: a start cannot be undone half-way,
// and nothing is mounted yet. Once the mount is up, the first signal ends it
// the clean way (the kernel's mount goes, then the core commits what was
// recorded), and so do any number of hang-ups and terminations after it: a
// closing terminal sends SIGHUP more than once, and service managers repeat
// SIGTERM. Only an interrupt after the first signal (Ctrl-C pressed again)
// cuts the end short: the mount point is detached first when it still is
// attached, so that nothing is left dead, and the process leaves with exit
// status 1; what was not committed stays in the journal.
class SignalWaiter {
 public:
  ~SignalWaiter();
  void Start();
  // The attachment that a signal ends, or nullptr once it has ended.
  void Attach(Attachment* att);
  void Stop();

 private:
  void Handle(int sig);

  std::mutex mu_;  // guards the fields below; a leaf
  Attachment* att_ = nullptr;
  std::string mountpoint_;  // of the last attachment
  bool attached_ = false;   // an attachment was attached once: the mount was up
  bool ending_ = false;     // a signal has ended the mount, or it ended already
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Takes the kernel's mount at dir away. Lazily, it detaches the mount point
// at once and the mount ends when the last file open in it is closed;
// otherwise a mount in use is refused with code EBUSY. As root through
// umount(2), else through fusermount3 (run without a shell).
Status DetachMount(const std::string& dir, bool lazy);
enum class DetachBy { kUmount, kFusermount };
Status DetachMount(const std::string& dir, bool lazy, DetachBy by);

// Runs the mount. ready is called exactly once: with success once the mount
// answers requests, or with the failure that stopped it from coming up (in
// which case nothing is left mounted and Serve returns that failure too).
// Serve returns when the mount has ended and the core is closed.
//
// With a started signal waiter, termination signals end the mount as
// SignalWaiter says.
Status Serve(const MountSpec& spec, const StartCore& start,
             const std::function<void(const Status&)>& ready, SignalWaiter* signals);

// True when the process runs (an ended, unreaped one does not).
bool ProcessAlive(int64_t pid);

// The process id of the daemon serving the mount at mountpoint, found through
// the "pid" files below cacheRoot + "/mounts"; 0 when none is alive.
int64_t FindDaemon(const std::string& cacheRoot, const std::string& mountpoint);

// The status record with the Linux mount's own Mountpoint and Pid filled in.
std::string WithMountFields(const std::string& statusJson, const std::string& mountpoint,
                            int64_t pid);

}  // namespace vantrel::fuse
