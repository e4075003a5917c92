#include "volume/client/config.h"

#include <algorithm>

namespace vantrel::client {

Config WithDefaults(Config c) {
  if (c.Uploads < 1) c.Uploads = kDefaultUploads;
  if (c.UploadWindow < 1) c.UploadWindow = kDefaultUploadWindow;
  if (c.Downloads < 1) c.Downloads = kDefaultDownloads;
  if (c.ReadAhead == 0) c.ReadAhead = kDefaultReadAhead;
  return c;
}

int LimitReadAhead(int readAhead, int64_t cacheBytes) {
  if (readAhead <= 0) return readAhead;
  // One block of window per 32 MiB of cache: with 16 MiB blocks a full
  // window fills at most half the cache.
  const int64_t pieces = cacheBytes / (int64_t{32} << 20);
  if (pieces <= 0) return -1;
  return static_cast<int>(std::min<int64_t>(readAhead, pieces));
}

}  // namespace vantrel::client
