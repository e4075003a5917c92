// A stand-in for the commit sender and the block uploads in tests of the
// write path: it acknowledges queued operations and finishes uploads with the
// bookkeeping they do in the queue, so that a test can drive the queue to
// empty. Nothing of it is part of the mount.
#pragma once

#include <cstdint>

#include "volume/client/fs.h"

namespace vantrel::client::testing {

// Acknowledges the queued operations up to sequence number seq (at most the
// queue's tail), as an answered batch does: they leave the queue, the nodes'
// and names' pending counts fall, flushed moves and waiters are woken.
void AckUpTo(FS& fs, uint64_t seq);
// Acknowledges everything queued that is ready (stops at a held operation).
void AckReady(FS& fs);
// Finishes every upload of the file that is still running, as if each block
// had been stored.
void FinishUploads(FS& fs, uint64_t ino);

}  // namespace vantrel::client::testing
