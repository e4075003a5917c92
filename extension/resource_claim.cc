#include "extension/resource_claim.h"

#include <strings.h>

#include "extension/identity.h"

namespace vantrel::extension {

std::optional<fskit::URL> ours(const std::shared_ptr<fskit::FSResource>& resource) {
  const auto* r = dynamic_cast<const fskit::FSGenericURLResource*>(resource.get());
  if (r == nullptr) return std::nullopt;
  std::optional<std::string> scheme = r->url().scheme();
  if (!scheme || strcasecmp(scheme->c_str(), kScheme) != 0) return std::nullopt;
  return r->url();
}

std::string loggableURL(const fskit::URL& url) {
  std::string s = url.absoluteString();
  s = s.substr(0, s.find_first_of("?#"));
  // The authority follows "//"; user information ends at its last "@".
  size_t start = s.find("//");
  if (start != std::string::npos) {
    start += 2;
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    size_t at = s.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && end > start) s.erase(start, at + 1 - start);
  }
  return s;
}

}  // namespace vantrel::extension
