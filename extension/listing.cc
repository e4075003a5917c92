#include "extension/listing.h"

#include <cstring>

#include "extension/attributes.h"

namespace vantrel::extension {

Listing decodeEntries(const char* buf, size_t len) {
  Listing out;
  if (buf == nullptr) return out;
  size_t at = 0;
  while (len - at >= DC_ENTRY_HEADER) {
    uint16_t n;
    std::memcpy(&n, buf + at + 56, sizeof n);
    if (len - at - DC_ENTRY_HEADER < n) break;
    ListEntry e;
    std::memcpy(&e.attr, buf + at, sizeof e.attr);
    e.name = fskit::repairUTF8(std::string_view(buf + at + DC_ENTRY_HEADER, n));
    out.push_back(std::move(e));
    const size_t step = DC_ENTRY_LEN(n);
    if (len - at < step) break;  // the padding of the last entry may be cut
    at += step;
  }
  return out;
}

std::vector<Row> rows(const Listing& entries, uint64_t ino, uint64_t parent, bool withAttributes) {
  std::vector<Row> out;
  out.reserve(entries.size() + 2);
  if (!withAttributes) {
    out.push_back({".", itemID(ino), fskit::FSItemType::directory, std::nullopt});
    const uint64_t up = ino == 0 ? fskit::kFSItemIDParentOfRoot : parentItemID(parent);
    out.push_back({"..", up, fskit::FSItemType::directory, std::nullopt});
  }
  for (const ListEntry& e : entries) {
    fskit::FSItemAttributes a = attributes(e.attr, ino);
    Row r{e.name, a.fileID(), a.type(), std::nullopt};
    if (withAttributes) r.attributes = std::move(a);
    out.push_back(std::move(r));
  }
  return out;
}

bool packRows(const std::vector<Row>& rows, fskit::FSDirectoryCookie cookie,
              fskit::FSDirectoryEntryPacker& packer) {
  for (uint64_t i = cookie; i < rows.size(); i++) {
    const Row& r = rows[i];
    const fskit::FSItemAttributes* a = r.attributes ? &*r.attributes : nullptr;
    if (!packer.packEntryWithName(fskit::FSFileName(r.name), r.type, r.id, i + 1, a)) return false;
  }
  return true;
}

fskit::FSDirectoryVerifier verifierFor(const std::optional<int64_t>& mtime) {
  if (!mtime) return 1;
  return static_cast<fskit::FSDirectoryVerifier>(*mtime);
}

}  // namespace vantrel::extension
