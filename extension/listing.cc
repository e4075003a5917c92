/*
 * Turns the core's packed directory buffer into entries, the entries into rows, and offers the
 * rows to the kit's packer. A cookie is a plain row index, so a later batch resumes at the right
 * row only when its Rows has the same listing and the same withAttributes as the one before.
 */
#include "extension/listing.h"

#include <cstring>

#include "extension/attributes.h"

namespace vantrel::extension {

Listing decodeEntries(const char* buf, size_t len) {
  Listing out;
  if (buf == nullptr) return out;
  size_t at = 0;
  // The check before each advance keeps at within len, so the unsigned subtractions cannot wrap.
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

// A null listing becomes an empty one, so size() and at() can dereference entries_ unchecked.
Rows::Rows(std::shared_ptr<const Listing> entries, uint64_t ino, uint64_t parent,
           bool withAttributes)
    : entries_(entries ? std::move(entries) : std::make_shared<const Listing>()),
      ino_(ino),
      parent_(parent),
      withAttributes_(withAttributes) {}

Row Rows::at(size_t i) const {
  if (i < dots()) {
    if (i == 0) return {".", itemID(ino_), fskit::FSItemType::directory, std::nullopt};
    const uint64_t up = ino_ == 0 ? fskit::kFSItemIDParentOfRoot : parentItemID(parent_);
    return {"..", up, fskit::FSItemType::directory, std::nullopt};
  }
  const ListEntry& e = (*entries_)[i - dots()];
  // Needed even when no attributes were asked for, since the row's id and type come from it.
  fskit::FSItemAttributes a = attributes(e.attr, ino_);
  Row r{e.name, a.fileID(), a.type(), std::nullopt};
  if (withAttributes_) r.attributes = std::move(a);
  return r;
}

bool packRows(const Rows& rows, fskit::FSDirectoryCookie cookie,
              fskit::FSDirectoryEntryPacker& packer) {
  for (uint64_t i = cookie; i < rows.size(); i++) {
    const Row r = rows.at(i);
    const fskit::FSItemAttributes* a = r.attributes ? &*r.attributes : nullptr;
    // A refused row is not lost: the last row taken carried its index as next cookie.
    if (!packer.packEntryWithName(fskit::FSFileName(r.name), r.type, r.id, i + 1, a)) return false;
  }
  return true;
}

fskit::FSDirectoryVerifier verifierFor(const std::optional<int64_t>& mtime) {
  if (!mtime) return 1;
  return static_cast<fskit::FSDirectoryVerifier>(*mtime);
}

}  // namespace vantrel::extension
