#include "service/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "volume/util/progress.h"

namespace vantrel::service {
namespace {

using std::chrono::nanoseconds;

// Removals decided in one write transaction: commits wait for it, so it is
// kept short.
constexpr size_t kRemovalsPerTxn = 256;

bool Stopping(const CollectRules& rules) { return rules.stopping && rules.stopping(); }

struct Candidate {
  std::string key;
  int64_t size = 0;
};

// Removes the candidates that no block map names and that no mount may read,
// each decided inside the write transaction, after the last look at the
// maps and the notes, so that no commit can come to name it or let it go in
// between: a candidate of a scan that a commit named and replaced since the
// scan's snapshot has a fresh note and stays.
Status Remove(Meta& meta, const ObjectStore& objects, int64_t drive,
              const std::vector<Candidate>& cands, const CollectRules& rules, int64_t now,
              GcReport* rep) {
  const int64_t readCut = now - rules.readWindow.count();
  for (size_t i = 0; i < cands.size(); i += kRemovalsPerTxn) {
    if (Stopping(rules)) return {};
    ASSIGN_OR_RETURN(auto txn, meta.Write());
    for (size_t j = i; j < std::min(cands.size(), i + kRemovalsPerTxn); ++j) {
      const Candidate& c = cands[j];
      ASSIGN_OR_RETURN(bool named, txn->KeyInUse(drive, c.key));
      ASSIGN_OR_RETURN(auto at, txn->ReplacedAt(drive, c.key));
      if (!named && at && *at > readCut) {
        rep->recentlyReplaced.Add(c.size);
        rep->kept++;
        continue;
      }
      if (named) {
        rep->named.Add(c.size);
        rep->kept++;
      } else {
        RETURN_IF_ERROR(objects.Remove(drive, c.key));
        rep->removed++;
        rep->removedBytes += c.size;
      }
      // Named again, or gone: either way the note has done its work.
      if (at) RETURN_IF_ERROR(txn->ForgetReplaced(drive, c.key));
    }
    RETURN_IF_ERROR(txn->Commit());
  }
  return {};
}

// Looks at every object of the drive.
Status ScanDrive(Meta& meta, const ObjectStore& objects, int64_t drive, const CollectRules& rules,
                 int64_t now, GcReport* rep) {
  const int64_t readCut = now - rules.readWindow.count();
  const int64_t commitCut = now - rules.commitWindow.count();
  std::vector<Candidate> cands;
  {
    ASSIGN_OR_RETURN(auto txn, meta.Read());
    ASSIGN_OR_RETURN(auto noted, txn->ListReplaced(drive, INT64_MAX, SIZE_MAX));
    std::map<std::string, int64_t> replacedAt;
    for (auto& r : noted) replacedAt.emplace(std::move(r.key), r.at);
    Status failed;
    bool stopped = false;
    RETURN_IF_ERROR(
        objects.ForEach(drive, [&](const std::string& key, int64_t size, int64_t mtime) {
          if (!failed.ok() || stopped) return;
          if (Stopping(rules)) {
            stopped = true;
            return;
          }
          auto named = txn->KeyInUse(drive, key);
          if (!named.ok()) {
            failed = named.status();
            return;
          }
          auto it = replacedAt.find(key);
          const bool replaced = it != replacedAt.end();
          const int64_t at = replaced ? it->second : 0;
          if (replaced) replacedAt.erase(it);
          if (*named) {
            // A replaced object named again: its note is forgotten with the
            // removals, which find it named.
            if (replaced) {
              cands.push_back(Candidate{key, size});
            } else {
              rep->named.Add(size);
              rep->kept++;
            }
          } else if (replaced ? at <= readCut : mtime <= commitCut) {
            cands.push_back(Candidate{key, size});
          } else {
            (replaced ? rep->recentlyReplaced : rep->notNamedYet).Add(size);
            rep->kept++;
          }
        }));
    RETURN_IF_ERROR(failed);
    if (stopped) return {};
    // Notes of objects that are not there (removed by hand, or never stored
    // here) are forgotten.
    for (const auto& [key, at] : replacedAt) cands.push_back(Candidate{key, 0});
  }
  return Remove(meta, objects, drive, cands, rules, now, rep);
}

// Looks only at the replacements that commits noted and that are older than
// the read window.
Status NotedOfDrive(Meta& meta, const ObjectStore& objects, int64_t drive,
                    const CollectRules& rules, int64_t now, GcReport* rep) {
  const int64_t readCut = now - rules.readWindow.count();
  while (!Stopping(rules)) {
    std::vector<ReplacedRow> due;
    {
      ASSIGN_OR_RETURN(auto txn, meta.Read());
      ASSIGN_OR_RETURN(due, txn->ListReplaced(drive, readCut, kRemovalsPerTxn * 4));
    }
    if (due.empty()) return {};
    std::vector<Candidate> cands;
    for (auto& r : due) {
      ASSIGN_OR_RETURN(auto size, objects.Size(drive, r.key));
      cands.push_back(Candidate{std::move(r.key), size.value_or(0)});
    }
    // Every candidate's note is forgotten, so the next listing moves on.
    RETURN_IF_ERROR(Remove(meta, objects, drive, cands, rules, now, rep));
  }
  return {};
}

std::string Objects(const Tally& t) {
  return fmt::format("{} object{} ({})", WithThousands(t.objects), t.objects == 1 ? "" : "s",
                     HumanBytes(static_cast<uint64_t>(std::max<int64_t>(t.bytes, 0))));
}

}  // namespace

nanoseconds ReadWindow(nanoseconds signFor, nanoseconds pollHold, nanoseconds liveFor) {
  return signFor + pollHold + liveFor + kObjectRequestLimit;
}

Result<GcReport> Collect(Meta& meta, const ObjectStore& objects, const CollectRules& rules,
                         int64_t now) {
  GcReport rep;
  rep.rules = rules;
  std::vector<DriveRow> drives;
  {
    ASSIGN_OR_RETURN(auto txn, meta.Read());
    ASSIGN_OR_RETURN(drives, txn->ListDrives());
  }
  for (const auto& d : drives) {
    if (Stopping(rules)) break;
    if (rules.scan) {
      RETURN_IF_ERROR(ScanDrive(meta, objects, d.id, rules, now, &rep));
    } else {
      RETURN_IF_ERROR(NotedOfDrive(meta, objects, d.id, rules, now, &rep));
    }
  }
  return rep;
}

std::string DurationText(nanoseconds d) {
  using namespace std::chrono;
  const int64_t s = duration_cast<seconds>(d).count();
  if (s > 0 && s % 86400 == 0) return fmt::format("{} day{}", s / 86400, s == 86400 ? "" : "s");
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60 && s % 3600 != 0) out += fmt::format("{}m", s % 3600 / 60);
  if (s % 60 != 0 || out.empty()) out += fmt::format("{}s", s % 60);
  return out;
}

std::vector<std::string> ReportLines(const GcReport& rep) {
  std::vector<std::string> out;
  out.push_back(fmt::format("removed {}", Objects(Tally{rep.removed, rep.removedBytes})));
  if (rep.named.objects > 0)
    out.push_back(fmt::format("kept {}: files name them", Objects(rep.named)));
  if (rep.recentlyReplaced.objects > 0)
    out.push_back(fmt::format("kept {}: replaced less than {} ago, so mounts may still read them",
                              Objects(rep.recentlyReplaced), DurationText(rep.rules.readWindow)));
  if (rep.notNamedYet.objects > 0)
    out.push_back(fmt::format(
        "kept {}: no file names them yet and they were stored less than {} ago, so a mount "
        "may still commit them",
        Objects(rep.notNamedYet), DurationText(rep.rules.commitWindow)));
  return out;
}

}  // namespace vantrel::service
