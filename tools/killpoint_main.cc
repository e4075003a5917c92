// killpoint: the kill-point workload on the command line (see killpoint.h).
//   killpoint run DIR RECORD [--seed N] [--steps N]   changes DIR until a
//       step fails (the mount was killed) or the steps are done; prints the
//       steps done
//   killpoint check DIR RECORD   compares DIR with what RECORD says was done;
//       prints "files F lost L corrupt C" and each difference, exits
//       0 when nothing is lost or corrupt, 1 otherwise
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <random>

#include "tools/killpoint.h"

int main(int argc, char** argv) {
  vantrel::tools::KillpointOptions o;
  std::optional<uint64_t> seed;
  CLI::App app{"killpoint: a write workload that records what every returned call did, and the "
               "check of a drive against that record after the mount was killed"};
  app.require_subcommand(1);
  auto* run = app.add_subcommand("run", "Change DIR, recording each step in RECORD");
  run->add_option("dir", o.dir, "The directory changed (made when missing)")->required();
  run->add_option("record", o.record, "The record (on another file system)")->required();
  run->add_option("--seed", seed, "The run's seed (default: a random one)");
  run->add_option("--steps", o.steps, "Steps at most")->capture_default_str();
  std::string dir, record;
  auto* check = app.add_subcommand("check", "Compare DIR with what RECORD says was done");
  check->add_option("dir", dir, "The directory as another mount shows it")->required();
  check->add_option("record", record, "The record of the run")->required()->check(CLI::ExistingFile);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (run->parsed()) {
    o.seed = seed ? *seed : std::random_device{}() * uint64_t{0x100000001} ^ std::random_device{}();
    int done = vantrel::tools::RunKillpoint(o, std::cerr);
    std::cout << "killpoint: seed " << o.seed << ": " << done << " steps done" << std::endl;
    return 0;
  }
  vantrel::tools::KillpointCheck c = vantrel::tools::CheckKillpoint(dir, record);
  std::cout << "files " << c.files << " lost " << c.lost << " corrupt " << c.corrupt << std::endl;
  for (const std::string& d : c.diffs) std::cout << d << std::endl;
  return c.lost == 0 && c.corrupt == 0 ? 0 : 1;
}
