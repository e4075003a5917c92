/*
 * Brings up a volume inside this process from the daemon's mount arguments and hands back a
 * fuse::Core whose callbacks attach a kernel session and tear the mount down. StartFskit checks
 * the arguments, installs the starter, then probes, loads, activates and mounts, waiting for each
 * reply before it sends the next request. The closures in the Core share ownership of the file
 * system, resource, volume and host, which therefore outlive the function. Teardown goes the other
 * way: unmount, deactivate, unload.
 */
#include "extension/fuse_host/start.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "extension/drive_file_system.h"
#include "extension/fuse_host/answer.h"
#include "extension/fuse_host/fuse_host.h"
#include "extension/identity.h"
#include "linux/fuse/daemon.h"

namespace vantrel::fusehost {
namespace {

// A file that cannot be opened reads as an empty string, which the activation failure path takes
// as "no message".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The starter of this process's dc_mount: the bridge's mount with what the
// C interface does not carry.
void InstallStarter(const drivecore::MountArgs& daemon) {
  // Captured by copy, since the starter stays installed after StartFskit has returned.
  drivecore::SetStarter([daemon](const drivecore::MountArgs& a) {
    drivecore::MountArgs m = a;
    m.tokenFile = daemon.tokenFile;
    m.caFile = daemon.caFile;
    m.timeout = daemon.timeout;
    m.ttl = daemon.ttl;
    m.maxNodes = daemon.maxNodes;
    m.uid = daemon.uid;
    m.gid = daemon.gid;
    m.driveOwners = daemon.driveOwners;
    return drivecore::StartMount(m);
  });
}

void Unload(const std::shared_ptr<extension::DriveFileSystem>& fs,
            const std::shared_ptr<fskit::FSResource>& resource) {
  Done u;
  fs->unloadResource(resource, {}, u.Reply());
  (void)u.Wait();
}

}  // namespace

Result<fskit::FSTaskOptions> TaskOptions(const drivecore::MountArgs& args) {
  auto split = SplitCacheDir(args.cacheDir);
  if (!split.ok()) return split.status();
  struct Piece {
    const char* key;
    std::string value;
  } pieces[] = {
      {"server", args.server},
      {"token", args.token},
      {"id", split->id},
      {"label", args.label},
      {"cache", std::to_string(args.cacheBytes >> 20)},
  };
  std::string o;
  for (const Piece& p : pieces) {
    // A comma inside a value would end its piece early. "=" is accepted: the token "abc=def"
    // reaches the volume whole.
    if (p.value.find(',') != std::string::npos) {
      return Status::Error(std::string("the FSKit front end cannot take a ") + p.key +
                           " with a comma in it");
    }
    if (p.value.empty()) continue;  // the volume's own default
    if (!o.empty()) o += ",";
    o += std::string(p.key) + "=" + p.value;
  }
  // With server "s", token "t", no label, cacheDir "/c/mounts/second" and 512 << 20 cache bytes, o
  // is "server=s,token=t,id=second,cache=512". The shift rounds the cache size down to whole MiB.
  return fskit::FSTaskOptions{{"-o", o}};
}

Result<CacheLayout> SplitCacheDir(const std::string& cacheDir) {
  static constexpr std::string_view kMounts = "/mounts/";
  size_t slash = cacheDir.rfind('/');
  // The test on slash comes before compare because slash + 1 - 8 would wrap below zero for a
  // shorter prefix. A trailing slash is refused since the id would be empty.
  if (slash == std::string::npos || slash + 1 == cacheDir.size() || slash < kMounts.size() - 1 ||
      cacheDir.compare(slash + 1 - kMounts.size(), kMounts.size(), kMounts) != 0) {
    return Status::Error(cacheDir + " is no cache directory below a \"mounts\" directory");
  }
  // For "/c/mounts/one" slash is 9, so "/mounts/" starts at 2: base is "/c" and id is "one".
  // "/mounts/x" gives an empty base.
  return CacheLayout{cacheDir.substr(0, slash + 1 - kMounts.size()), cacheDir.substr(slash + 1)};
}

Result<fuse::Core> StartFskit(const drivecore::MountArgs& args, const std::string& mountpoint) {
  auto options = TaskOptions(args);
  if (!options.ok()) return options.status();
  auto layout = SplitCacheDir(args.cacheDir);
  if (!layout.ok()) return layout.status();
  // Must precede the activation, whose dc_mount goes through the starter. Both argument checks are
  // done by now, so a refusal leaves no starter behind.
  InstallStarter(args);

  fskit::Environment env = fskit::Environment::current();
  env.cachesDirectories = [base = layout->base] { return std::vector<std::string>{base}; };
  auto fs = std::make_shared<extension::DriveFileSystem>(env);
  auto resource = std::make_shared<fskit::FSGenericURLResource>(
      fskit::URL(std::string(extension::kScheme) + ":" + mountpoint));

  Answer<fskit::FSProbeResult> probe;
  fs->probeResource(resource, probe.Reply());
  // value() is read only after a zero code; a probe can also succeed with a match other than
  // usable.
  if (probe.Wait() != 0 || probe.value().result != fskit::FSMatchResult::usable) {
    return Status::Error("the FSKit front end does not take the resource " +
                         resource->url().absoluteString());
  }
  Answer<std::shared_ptr<fskit::FSFullVolume>> load;
  fs->loadResource(resource, {}, load.Reply());
  if (load.Wait() != 0) return Status::Error("the FSKit front end's load failed");
  std::shared_ptr<fskit::FSFullVolume> volume = load.value();

  Answer<fskit::FSActivateResult> activate;
  volume->activateWithOptions(*options, activate.Reply());
  if (int code = activate.Wait(); code != 0) {
    // The volume wrote the core's message beside the journal; its reply
    // carries only the error number.
    std::string msg = ReadFile(args.cacheDir + "/" + extension::kMountErrorFile);
    // The message is already in memory, so it does not depend on what unloading does to the cache
    // directory.
    Unload(fs, resource);
    return Status::Error(msg.empty() ? "the volume's activation failed: error " +
                                           std::to_string(code)
                                     : msg,
                         code);
  }
  Done mounted;
  volume->mountWithOptions(*options, mounted.Reply());
  (void)mounted.Wait();

  auto drive = fs->volume();
  HostOptions ho;
  ho.ttl = fuse::kKernelTTL;
  const int64_t pid = getpid();
  ho.decorateStatus = [mountpoint, pid](std::string json) {
    return fuse::WithMountFields(json, mountpoint, pid);
  };
  ho.endWaits = [drive] {
    // The handle is asked for at each call, not captured; 0 means there is no mount whose waits
    // could be ended.
    if (uint64_t h = drive->mountHandle(); h != 0) dc_end_waits(h);
  };
  auto host = FuseHost::Make(volume, activate.value().rootItem, ho);
  // Serves both the failure path below and the Core's close. Each wait finishes one step before
  // the next begins.
  auto end = [fs, resource, volume] {
    Done unmounted;
    volume->unmount(unmounted.Plain());
    (void)unmounted.Wait();
    Done deactivated;
    volume->deactivateWithOptions(0, deactivated.Reply());
    (void)deactivated.Wait();
    Unload(fs, resource);
  };
  if (!host.ok()) {
    // The volume is active by now, so unloading alone would not be enough.
    end();
    return host.status();
  }
  fuse::Core c;
  std::shared_ptr<FuseHost> h = *host;
  c.attach = [h](const fuse::AttachOptions& ao) -> Result<std::unique_ptr<fuse::Attachment>> {
    auto att = h->Mount(ao);
    // The host gets a bare pointer while the caller owns the attachment; close takes the pointer
    // back with a null.
    if (att.ok()) h->Attach(att->get());
    return att;
  };
  c.close = [h, end] {
    h->Attach(nullptr);
    end();
  };
  return c;
}

}  // namespace vantrel::fusehost
