// Resources FSKit asks a unary file system about, the probe results it
// expects back, and the options of its tasks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/platform/foundation.h"

namespace vantrel::fskit {

// Something FSKit may ask a file system to load. Other kinds (block devices,
// paths) exist on the platform; the front end only tells URL resources from
// the rest, so this layer has that one subclass.
class FSResource {
 public:
  virtual ~FSResource() = default;
};

class FSGenericURLResource : public FSResource {
 public:
  explicit FSGenericURLResource(URL url) : url_(std::move(url)) {}
  const URL& url() const { return url_; }

 private:
  URL url_;
};

struct FSContainerIdentifier {
  UUID uuid;
  static FSContainerIdentifier initWithUUID(const UUID& u) { return FSContainerIdentifier{u}; }
};

enum class FSMatchResult { notRecognized, recognized, usableButLimited, usable };

struct FSProbeResult {
  FSMatchResult result = FSMatchResult::notRecognized;
  std::string name;
  FSContainerIdentifier containerID;

  static FSProbeResult notRecognizedProbeResult() { return {}; }
  static FSProbeResult usableProbeResultWithName(std::string name, FSContainerIdentifier id) {
    return {FSMatchResult::usable, std::move(name), id};
  }
};

enum class FSContainerState { notReady, blocked, ready, active };

// The options of a load or an activation: the mount's option strings in
// order, as the mounting tool gave them.
struct FSTaskOptions {
  std::vector<std::string> taskOptions;
};

}  // namespace vantrel::fskit
