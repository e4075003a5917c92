/*
 * Keeps the key by writing a new file, syncing and closing it, then renaming it over the old one,
 * so a failure before the rename leaves the old key readable. Reading treats every mismatch as no
 * key.
 */
#include "volume/client/client_key.h"

#include <charconv>

namespace vantrel::client {
namespace {

constexpr std::string_view kClientKeyNew = "log/client-key.new";
// The longest valid record is 10 digits, a space, 128 key characters and a newline: 140 bytes.
constexpr size_t kMaxKeyFile = 256;

// A key is lower-case hex, so that it travels in a header unchanged.
bool PlainKey(std::string_view k) {
  if (k.empty() || k.size() > 128) return false;
  for (char ch : k) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string readClientKey(Dir& cache, uint32_t num) {
  auto f = cache.Open(kClientKeyFile, OpenMode::kRead);
  if (!f.ok()) return "";
  auto text = (*f)->ReadAt(0, kMaxKeyFile);
  if (!text.ok()) return "";
  std::string_view s = *text;
  // The final newline shows that the record was not cut short.
  if (s.empty() || s.back() != '\n') return "";
  s.remove_suffix(1);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return "";
  uint32_t kept = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + sp, kept);
  // Digits must fill the whole field: "7x" stops at the x and is refused.
  if (ec != std::errc() || end != s.data() + sp || kept != num || num == 0) return "";
  std::string_view key = s.substr(sp + 1);
  return PlainKey(key) ? std::string(key) : "";
}

Status keepClientKey(Dir& cache, uint32_t num, const std::string& key) {
  if (!PlainKey(key)) return Status::Error("the service gave a mount number key that is not hex");
  RETURN_IF_ERROR(cache.MakeDirs("log"));
  ASSIGN_OR_RETURN(auto f, cache.Open(kClientKeyNew, OpenMode::kTruncate));
  Status st = f->Write(std::to_string(num) + " " + key + "\n");
  if (st.ok()) st = f->Sync();
  Status closed = f->Close();
  if (st.ok()) st = closed;
  if (st.ok()) st = cache.Rename(kClientKeyNew, kClientKeyFile);
  if (!st.ok()) (void)cache.Remove(kClientKeyNew);
  return st;
}

}  // namespace vantrel::client
