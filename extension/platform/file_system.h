// A unary file system: one object that FSKit asks about resources one at a
// time, each loaded resource yielding one volume. Each operation calls its
// reply handler exactly once.
#pragma once

#include <memory>

#include "extension/platform/resource.h"
#include "extension/platform/volume.h"

namespace vantrel::fskit {

class FSUnaryFileSystem {
 public:
  virtual ~FSUnaryFileSystem() = default;
  FSContainerState containerStatus() const { return status_; }
  void setContainerStatus(FSContainerState s) { status_ = s; }

 private:
  // Written by load on FSKit's thread; hosts read it after a load's reply.
  FSContainerState status_ = FSContainerState::notReady;
};

class FSUnaryFileSystemOperations {
 public:
  virtual ~FSUnaryFileSystemOperations() = default;
  virtual void probeResource(const std::shared_ptr<FSResource>& resource,
                             FSReply<FSProbeResult> reply) = 0;
  virtual void loadResource(const std::shared_ptr<FSResource>& resource, const FSTaskOptions& options,
                            FSReply<std::shared_ptr<FSFullVolume>> reply) = 0;
  virtual void unloadResource(const std::shared_ptr<FSResource>& resource,
                              const FSTaskOptions& options, FSStatusReply reply) = 0;
};

}  // namespace vantrel::fskit
