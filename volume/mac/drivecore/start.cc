#include "volume/mac/drivecore/mount.h"

namespace vantrel::drivecore {

// The mount object over HTTP is not part of this build yet.
Result<std::unique_ptr<Mount>> StartMount(const MountArgs&) {
  return Status::Error("this build has no mount object to start");
}

}  // namespace vantrel::drivecore
