/* The one place where the core calls a function pointer of the front end. */
#include "volume/mac/drivecore/drivecore.h"

void dc_call_notify(dc_notify f, uint64_t handle, uint64_t parent, uint64_t ino) {
  f(handle, parent, ino);
}
