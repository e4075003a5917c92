// The configuration of a mount (`Config`): what the front end and the bridge
// decide, filled before New and not changed afterwards. New applies the
// defaults of the fields that have one ("below 1 means ...") and keeps the
// result as FS::conf.
//
// Durations are nanosecond counts. The last fields are seams for tests and
// for attachments that reach the service some other way; the C interface
// leaves them unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "volume/objstore/store.h"
#include "volume/proto/records.h"
#include "volume/util/disk.h"
#include "volume/util/status.h"

namespace vantrel::client {

// One exchange with the service: the method name and the encoded request body
// in, the reply body out (or the failure: a Status whose code is the HTTP
// status of a refusal, 0 for a transport failure). The exchange must end soon
// after `stop` asks it to, with any failure.
//
// This is the seam between the mount and its transport: with
// Config::exchange set, every service call of the mount goes through it
// instead of over HTTP (post sends no headers then and learns no instance),
// which is how tests put a fake service in front of a real mount.
using Exchange = std::function<Result<std::string>(const std::string& method,
                                                   const std::string& body, std::stop_token stop)>;

// Waits d or until stop asks to end the wait; false when it was stopped.
using Sleeper = std::function<bool(std::stop_token stop, std::chrono::nanoseconds d)>;

inline constexpr int kDefaultUploads = 16;
inline constexpr int64_t kDefaultUploadWindow = int64_t{256} << 20;
inline constexpr int kDefaultDownloads = 16;
inline constexpr int kDefaultReadAhead = 32;  // blocks
// What network file systems give a request by default before a soft mount
// fails it: long enough to ride out a service restart or a short network
// outage, short enough that a program sees an error instead of hanging.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

struct Config {
  std::string Server;     // base address of the service, no trailing "/"
  std::string Token;      // access token
  // A file holding the token, read before every call (trimmed); a file that
  // cannot be read, or is empty, leaves the last good token in use.
  std::string TokenFile;
  // Called before every service call and every proxy store request; an error
  // fails that call without sending anything. None: no check.
  std::function<Status()> Gate;
  std::string Label;  // sent in Hello
  // A PEM file of the certificate authorities the service and the object
  // store are verified against over HTTPS; empty: the system's store (or
  // the file $CURL_CA_BUNDLE names).
  std::string CAFile;

  // The store that holds objects; none: New makes the signed-URL store.
  std::shared_ptr<objstore::Store> Obj;
  // Artificial delay before each object request.
  std::chrono::nanoseconds ObjDelay{0};

  // The mount's local directory: the object cache under "objects", the
  // journal, "conflicts.log". Empty: no journal.
  std::string CacheDir;
  int64_t CacheMax = 0;  // cache size in bytes; 0 or less: the cache's default

  // Artificial delay before each service call made through rpc1.
  std::chrono::nanoseconds RPCDelay{0};

  // How long a request may wait for the service (a listing, a block map, an
  // object, with every retry in between) before it fails with EIO; 0 or less:
  // for ever. Counted from the request's start. Background work of the
  // mount (polling, look-ahead, write-back) is not bound by it.
  std::chrono::nanoseconds Timeout{kDefaultTimeout};

  // How long answers about names and attributes are valid.
  std::chrono::nanoseconds TTL{std::chrono::seconds(1)};
  // Refresh the listings a Poll reports changed at once instead of at their
  // next use. For a front end whose kernel keeps names and attributes for a
  // TTL longer than a moment: it asks nothing meanwhile, so only a refresh
  // made now turns another mount's change into the entry and item notices
  // that drop what the kernel holds.
  bool RefreshChanged = false;
  // When false, opening a regular file asks a kernel client to keep its
  // cached pages.
  bool DropPages = false;
  // Time the commit sender collects changes into one batch.
  std::chrono::nanoseconds Interval{std::chrono::milliseconds(200)};

  int Uploads = 0;           // uploads at once; below 1: 16
  int64_t UploadWindow = 0;  // bytes in upload at once; below 1: 256 MiB
  int Downloads = 0;         // downloads at once; below 1: 16
  // Largest read-ahead window in blocks; 0: 32; below 0: off. New limits it
  // by the cache's size once the cache is open.
  int ReadAhead = 0;
  // Inode numbers the mount holds ahead for the items it makes, so that
  // creates need no service call while they last; 0: 16384 (kInoReserve);
  // below 0: none, each range is asked for when the last one is used up.
  int64_t InoAhead = 0;
  int64_t MaxNodes = 0;  // node count above which idle nodes are evicted; 0 or less: never
  std::chrono::nanoseconds NodeIdle{0};  // idle time after which a node may be evicted

  // Present every item as owned by LocalUID and LocalGID, give items made
  // here DriveUID and DriveGID on the drive, and ignore owner changes.
  bool MapOwner = true;
  uint32_t LocalUID = 0;
  uint32_t LocalGID = 0;
  uint32_t DriveUID = 1000;
  uint32_t DriveGID = 1000;

  // Receives change notices (parent, name, inode), in order, from the
  // mount's delivery task with no lock held. None: notices are dropped.
  std::function<void(uint64_t parent, const std::string& name, uint64_t ino)> Notify;

  // Fetch the listings of subdirectories ahead of their use. Off only to
  // measure what it saves.
  bool LookAhead = true;

  // ---- Seams (unset through the C interface) ----

  // The mount's monotonic clock in nanoseconds, which freshness and walk
  // detection read; none: the steady clock. Tests give a clock they move.
  std::function<int64_t()> Clock;
  // The service exchange used instead of HTTP (see Exchange).
  Exchange exchange;
  // Whether the mount sends its changes (the commit sender, the ticker and
  // the block uploads run). Off only in tests whose stand-in acknowledges
  // the queue itself (testing/write_back.h); Close then waits for nothing.
  bool WriteBack = true;
  // The waits of the service client (redirection pauses, retry back-off);
  // none: real sleeps that end early when the mount closes. Tests record
  // the waits instead of spending them.
  Sleeper Sleep;
  // Opens the cache directory that CacheDir names, given CacheDir (which
  // stays its name in messages and the place of its lock); none: the
  // operating system's directory, made when missing. Tests give a disk that
  // can fail, fill up or lose power, or the real directory reporting a disk
  // with room, so that they do not depend on how full the machine's disk is.
  std::function<Result<std::unique_ptr<Dir>>(const std::string& cacheDir)> Disk;
  // Encodes a batch's segment (its inline bytes, then its operations); none:
  // proto::EncodeSegment. Tests give one that throws, as an encoder that runs
  // out of memory does.
  std::function<std::string(std::string_view data, const std::vector<proto::Op>& ops)> Segment;
};

// The defaults of Uploads, UploadWindow, Downloads and ReadAhead applied.
Config WithDefaults(Config c);

// The read-ahead window New keeps once the cache is open: a window of more
// blocks than the cache holds 32 MiB pieces is cut to that count, and a cache
// smaller than one piece turns read-ahead off (-1). A window already off (or
// 0, before defaults) is kept.
int LimitReadAhead(int readAhead, int64_t cacheBytes);

}  // namespace vantrel::client
