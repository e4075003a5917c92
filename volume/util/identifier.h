// The system's reverse-DNS identifier: one build-time constant. It prefixes the
// front ends' log subsystem, their queue labels and the names of the two status
// attributes of a mount's root.
#pragma once

namespace vantrel {

inline constexpr char kIdentifier[] = "org.vantrel.volume";

}  // namespace vantrel
