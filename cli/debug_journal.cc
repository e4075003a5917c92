// vantrel debug journal FILE: prints a journal's records as JSON lines, then
// what a mount starting from it would take over and where and why reading
// stopped. The file is only read.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "volume/client/journal.h"
#include "volume/client/journal_json.h"
#include "volume/util/disk.h"

namespace vantrel::cli {
namespace {

using client::JournalReader;
using client::JRec;

Result<std::unique_ptr<File>> OpenForReading(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  ASSIGN_OR_RETURN(auto d, OpenOsDir(dir, /*create=*/false));
  return d->Open(name, OpenMode::kRead);
}

// One line per record the framing lets through, each with where it lies.
// Returns where and why the framing ended.
client::JournalStop PrintRecords(File& f, bool withData) {
  JournalReader rd(f);
  JRec rec;
  while (rd.next(&rec)) {
    proto::Json line;
    line["offset"] = rd.offset();
    line["length"] = rd.length();
    line["crc32c"] = fmt::format("{:08x}", rd.crc());
    line["record"] = client::journalRecordJson(rec, withData);
    std::cout << client::jsonLine(line) << "\n";
  }
  return rd.stop();
}

int ShowJournal(const std::string& path, bool withData) {
  auto f = OpenForReading(path);
  if (!f.ok()) return Fail("debug journal: " + path + ": " + f.status().message());
  client::JournalStop framing = PrintRecords(**f, withData);
  client::JournalRead read = client::readJournalFrom(**f);
  (void)(*f)->Close();

  proto::Json verdict = client::journalReadJson(read);
  // The records may frame well past the point where their order stopped the
  // reading; then say where the damage, if any, is as well.
  if (framing.offset != read.stop.offset)
    verdict["framing"] = {
        {"offset", framing.offset}, {"clean", framing.clean()}, {"why", framing.why}};
  std::cout << client::jsonLine({{"verdict", verdict}}) << "\n" << std::flush;
  if (!std::cout.good()) return Fail("debug journal: cannot write the output");
  if (!read.rec) return Fail("debug journal: no usable journal: " + read.stop.text());
  if (!read.stop.clean()) return Fail("debug journal: " + read.stop.text());
  return 0;
}

void SetUp(CLI::App* cmd) {
  auto path = std::make_shared<std::string>();
  auto withData = std::make_shared<bool>(false);
  cmd->add_option("FILE", *path, "The journal, e.g. CACHE/log/journal")->required();
  cmd->add_flag("--data", *withData,
                "Print inline block data in hex instead of its length and CRC-32C");
  cmd->footer(
      "Exits 0 when the journal ends after a whole record, 1 when reading stopped early or "
      "the file holds no usable journal.");
  OnRun(cmd, [path, withData] { return ShowJournal(*path, *withData); });
}

const Command kJournal("debug journal",
                       "Print a journal's records as JSON lines and say where and why reading "
                       "stopped",
                       SetUp);

}  // namespace
}  // namespace vantrel::cli
