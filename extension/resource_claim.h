// Which resources the extension claims, and what of their URL it may log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "extension/platform/foundation.h"
#include "extension/platform/resource.h"

namespace vantrel::extension {

// The resource's URL when it is a URL resource whose scheme, in any case,
// is "vantvolume"; else nothing. Nothing else of the URL is looked at.
std::optional<fskit::URL> ours(const std::shared_ptr<fskit::FSResource>& resource);

// The URL as the load's log line shows it: without user information, query
// or fragment, where the mounting tool may have put a token or a password.
std::string loggableURL(const fskit::URL& url);

}  // namespace vantrel::extension
