// A string table: the translations of an application's localizable string
// keys for one language. A key with no translation stands for itself, so an
// application with no table at all shows its keys, which are written as the
// texts of its own language.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "volume/util/status.h"

namespace vantrel::ui {

class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(std::map<std::string, std::string> entries) : entries_(std::move(entries)) {}

  // Reads a table in the strings-file form, one entry a statement:
  //   /* comment */  "key" = "value";   // comment
  // with \" \\ \n and \t escaped inside the quotes. A malformed table is
  // refused whole with the line of its first fault, rather than half used.
  static Result<StringTable> Parse(std::string_view text);

  // The translation of key, or key itself when the table has none.
  const std::string& Lookup(const std::string& key) const;

  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace vantrel::ui
