// vantrel-service: the command line of the reference drive service.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "service/import.h"
#include "service/s3_objects.h"
#include "service/server.h"
#include "volume/util/progress.h"

using namespace vantrel;
using namespace vantrel::service;

namespace {

// Picks the first of three environment variables that is set and not empty, so an exported but
// blank variable counts as unset. With only HOME=/home/u set the result is
// /home/u/.local/share/vantrel-service. With none of them set the path is relative, so the data
// directory then depends on where the command is started.
std::string DefaultData() {
  if (const char* d = std::getenv("VANTREL_SERVICE_DATA"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/vantrel-service";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/vantrel-service";
  return "vantrel-service";
}

// The exit status of an import that left items out; 1 is a failure.
constexpr int kIncomplete = 3;

// Prints the message on standard error and returns 1, so that main can end with "return Fail(st)".
// Standard output stays free for results such as a token or a list.
int Fail(const Status& st) {
  fmt::print(stderr, "vantrel-service: {}\n", st.message());
  return 1;
}

// Writes text to path as a file that only its owner can read: first to a
// new private file beside it, which then replaces path, so that no moment
// shows the text in a file of wider mode, nor half of it.
Status WritePrivateFile(const std::string& path, const std::string& text) {
  // The temporary name is in the same directory as path, because rename replaces a file in one
  // step only within one file system. mkstemp needs the six X at the end and overwrites them in
  // place, so tmp holds the real name afterwards.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Status::Error("cannot write " + path + ": " + std::strerror(errno));
  // A short write counts as a failure, not only a returned error. The fsync comes before the
  // rename, so that the new name is not given to data that has yet to reach the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved at once, because the close below may change errno.
  int err = errno;
  // close stands first in the condition so that it runs even when the write failed; the other way
  // round, && would skip it and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // If ok is still true here, the rename is what failed, and errno is read before unlink can
  // change it.
  err = ok ? errno : err;
  ::unlink(tmp.c_str());
  return Status::Error("cannot write " + path + ": " + std::strerror(err));
}

// A time of a record (ns since the epoch) as an ISO 8601 UTC text.
std::string UtcTime(int64_t ns) {
  // Whole seconds only: the division drops the fraction. For ns = 1700000000123456789 it gives
  // 1700000000, which prints as 2023-11-14T22:13:20Z.
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", ::gmtime_r(&secs, &tm));
  return when;
}

// Takes the options by value, so the caller's copy keeps its own dataDir while the one given here
// goes to Service::Open.
Result<std::unique_ptr<Service>> OpenData(const std::string& data, Options o = {}) {
  o.dataDir = data;
  return Service::Open(o);
}

}  // namespace

// Runs in three stages: declare all options and subcommands, parse, then act on the one subcommand
// that was given. Parsing only fills the local variables, which must therefore outlive app.parse.
// init is handled by itself; every other command goes through the same opening of the service and
// then one branch of the chain below. The exit status is 0 on success, 1 on failure, 2 on wrong
// usage and 3 for an import that left items out.
int main(int argc, char** argv) {
  CLI::App app{
      "vantrel-service: the drive service that Vantrel Volume mounts.\n\n"
      "A first start:\n"
      "  vantrel-service init                      make the data directory\n"
      "  vantrel-service drive create home         make a drive\n"
      "  vantrel-service token add home            make an access token (shown once)\n"
      "  vantrel-service import home ~/Documents   optional: fill the drive from a local tree\n"
      "  vantrel-service serve --listen 127.0.0.1:7070\n"
      "Then mount with the server address http://127.0.0.1:7070 and the token.",
      "vantrel-service"};
  // Exactly one subcommand must be given; drive and token ask the same of their own subcommands.
  app.require_subcommand(1);
  std::string data = DefaultData();
  app.add_option("--data", data,
                 "The data directory (default: $VANTREL_SERVICE_DATA, else "
                 "$XDG_DATA_HOME/vantrel-service or ~/.local/share/vantrel-service)")
      ->capture_default_str();
  // Holds what the top-level options say about the metadata store. init uses it directly; for the
  // other commands its fields are copied into serveOpts after parsing.
  Options store;
  app.add_option("--meta", store.meta,
                 "The metadata store: postgresql://HOST[:PORT]/DB for a PostgreSQL database "
                 "that several service processes may share (default: SQLite, meta.db in the "
                 "data directory)");
  app.add_option("--meta-password-file", store.metaPasswordFile,
                 "A file whose first line is the PostgreSQL password (else PGPASSWORD or "
                 "~/.pgpass; never in the URL)")
      ->check(CLI::ExistingFile);
  // Lets top-level options stand after a subcommand, as in "serve --data DIR". Subcommands inherit
  // this setting when they are made, so it must come before the first add_subcommand.
  app.fallthrough();

  auto* init = app.add_subcommand("init", "Make a new data directory: the database and the secret that signs object URLs");

  auto* drive = app.add_subcommand("drive", "Make and list drives");
  drive->require_subcommand(1);
  // Shared by all subcommands that take a drive name. This works because a run has only one of
  // them.
  std::string driveName;
  // Shared by "drive create" and "drive quota". An option left out stays 0 and is passed on as 0,
  // so "drive quota home --files 100" also sends a byte limit of 0, which means none.
  uint64_t quota = 0, files = 0;
  auto* driveCreate = drive->add_subcommand("create", "Make a drive");
  driveCreate->add_option("NAME", driveName, "The drive's name")->required();
  // AsSizeValue(false) takes K, M, G and T as powers of 1024: 10G becomes 10737418240 bytes.
  driveCreate->add_option("--quota", quota, "Byte limit (suffixes K, M, G, T; 0 for none)")
      ->transform(CLI::AsSizeValue(false));
  driveCreate->add_option("--files", files, "Item limit (0 for none)");
  auto* driveList = drive->add_subcommand("list", "List the drives with their usage");
  auto* driveQuota = drive->add_subcommand("quota", "Set a drive's limits");
  driveQuota->add_option("NAME", driveName, "The drive's name")->required();
  driveQuota->add_option("--quota", quota, "Byte limit (0 for none)")->transform(CLI::AsSizeValue(false));
  driveQuota->add_option("--files", files, "Item limit (0 for none)");

  auto* token = app.add_subcommand("token", "Give and take back access tokens");
  token->require_subcommand(1);
  int64_t tokenId = 0;
  std::string tokenOut;
  auto* tokenAdd = token->add_subcommand("add", "Make a token for a drive and print it (once: only its hash is kept)");
  tokenAdd->add_option("DRIVE", driveName, "The drive")->required();
  tokenAdd->add_option("--out", tokenOut,
                       "Write the token to this file, readable by you alone (mode 0600), "
                       "instead of printing it; a file there is replaced");
  auto* tokenList = token->add_subcommand(
      "list", "List a drive's tokens (their numbers, not the tokens), revoked ones with when");
  tokenList->add_option("DRIVE", driveName, "The drive")->required();
  auto* tokenRevoke = token->add_subcommand("revoke", "Take back a token by its number (see token list)");
  tokenRevoke->add_option("ID", tokenId, "The token's number")->required();

  std::string importDir;
  auto* import = app.add_subcommand(
      "import",
      "Copy a local tree into the root of a drive. Exit status 3 when items were left out "
      "(each is named on standard error), 1 on failure");
  import->add_option("DRIVE", driveName, "The drive")->required();
  import->add_option("DIR", importDir, "The local directory whose contents are copied")
      ->required()
      ->check(CLI::ExistingDirectory);

  Options serveOpts;
  std::string listen = "127.0.0.1:7070";
  bool proxyOnly = false;
  auto* serve = app.add_subcommand("serve", "Serve the drives until interrupted");
  serve->add_option("--listen", listen, "Address to listen on, host:port")->capture_default_str();
  serve->add_option("--cert", serveOpts.certFile, "TLS certificate (PEM): serve HTTPS");
  serve->add_option("--key", serveOpts.keyFile, "TLS private key (PEM)");
  serve->add_option("--public-url", serveOpts.publicUrl,
                    "Base address of signed object URLs as mounts reach it (default: from the request)");
  serve->add_flag("--proxy-only", proxyOnly, "Sign no URLs: objects go through the service's proxy");
  serve->add_option("--threads", serveOpts.threads, "Request threads (each held Poll takes one)")
      ->capture_default_str();
  // A separate unsigned variable, since the size transform works on unsigned 64-bit numbers while
  // the option field is signed. It starts from the field's default, so that the help shows it and
  // a run without --min-free keeps it.
  uint64_t minFree = static_cast<uint64_t>(serveOpts.minFree);
  serve
      ->add_option("--min-free", minFree,
                   "Free space kept on the disk of the objects: stores that would leave less "
                   "are refused until room is made (suffixes K, M, G, T; 0 for none)")
      ->transform(CLI::AsSizeValue(false))
      ->capture_default_str();
  serve->add_flag("--test-faults", serveOpts.testFaults,
                  "Offer the test fault knobs (POST /t/faults); loopback addresses only");

  int gcDays = 6;
  auto* gc = app.add_subcommand(
      "gc",
      "Remove the objects that no file names and that no mount may still need, and say what "
      "was kept and why (serve does this by itself)");
  gc->add_option("--age", gcDays,
                 "Days for which an object that no file has named yet is kept after it was "
                 "stored: a mount may still commit it (replaced objects go once mounts can no "
                 "longer read them, about an hour after)")
      ->capture_default_str();

  // Where objects are kept, for the commands that touch them.
  std::string objectsUrl;
  // One set of variables receives the object store options of serve, gc and import, of which at
  // most one is parsed. A command that reads or writes objects has to be in the list below, or it
  // would look only in the data directory.
  S3Settings s3;
  for (CLI::App* cmd : {serve, gc, import}) {
    cmd->add_option("--objects", objectsUrl,
                    "Keep objects in a bucket of an S3-compatible store, s3://BUCKET[/PREFIX] "
                    "(default: files in the data directory)");
    cmd->add_option("--s3-endpoint", s3.endpoint,
                    "The store's address, http(s)://host:port (default: endpoint_url of the "
                    "credentials file, $AWS_ENDPOINT_URL_S3, $AWS_ENDPOINT_URL, else AWS's)");
    cmd->add_option("--s3-region", s3.region,
                    "The store's region (default: region of the credentials file, $AWS_REGION, "
                    "$AWS_DEFAULT_REGION, else us-east-1)");
    cmd->add_option("--s3-credentials", s3.credentialsFile,
                    "File of mode 0600 with access_key_id and secret_access_key (default: "
                    "$AWS_ACCESS_KEY_ID and $AWS_SECRET_ACCESS_KEY)");
  }

  // CLI11 throws for --help as well as for wrong usage; app.exit prints the fitting text and
  // returns 0 only for the former.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a success; usage errors exit 2, as vantrel's do.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Comes before the service is opened, because the data directory that opening needs is what init
  // makes.
  if (init->parsed()) {
    store.dataDir = data;
    Status st = Service::Init(store);
    if (!st.ok()) return Fail(st);
    fmt::print("initialised {}\n", data);
    return 0;
  }
  serveOpts.sign = !proxyOnly;
  // Without --objects the field stays at its default and objects are files in the data directory.
  if (!objectsUrl.empty()) {
    auto conf = LoadS3Config(objectsUrl, s3);
    if (!conf.ok()) return Fail(conf.status());
    // This store is the object store and hides the Options of the same name until the block ends;
    // the lines after the block mean the Options again.
    auto store = S3Objects::Open(*conf);
    if (!store.ok()) return Fail(store.status());
    serveOpts.objects = *store;
  } else if (!s3.endpoint.empty() || !s3.region.empty() || !s3.credentialsFile.empty()) {
    // Refused rather than ignored: someone who names an endpoint but forgets --objects would
    // otherwise store objects on the local disk without noticing.
    return Fail(Status::Error("the --s3-* options need --objects s3://BUCKET"));
  }
  // Clamped before the cast, since a value above INT64_MAX would turn negative:
  // 9223372036854775808 becomes 9223372036854775807.
  serveOpts.minFree = static_cast<int64_t>(std::min<uint64_t>(minFree, INT64_MAX));
  // Without these two copies, --meta would reach only init, and every other command would open the
  // default SQLite store.
  serveOpts.meta = store.meta;
  serveOpts.metaPasswordFile = store.metaPasswordFile;
  // The administrative commands open the service with serveOpts too; the fields that only serve's
  // options set then hold their defaults.
  auto svc = OpenData(data, serveOpts);
  if (!svc.ok()) return Fail(svc.status());
  Service& s = **svc;

  if (driveCreate->parsed()) {
    auto d = s.CreateDrive(driveName, quota, files);
    if (!d.ok()) return Fail(d.status());
    fmt::print("drive {} made (id {})\n", d->name, d->id);
  } else if (driveList->parsed()) {
    auto ds = s.Drives();
    if (!ds.ok()) return Fail(ds.status());
    for (const auto& d : *ds) {
      fmt::print("{}\t{}\t{} in {} items", d.id, d.name, HumanBytes(d.bytes), d.files);
      // Limits are printed only when set, so a line has three to five tab-separated columns.
      if (d.quota) fmt::print("\tquota {}", HumanBytes(d.quota));
      if (d.fileQuota) fmt::print("\titem quota {}", d.fileQuota);
      fmt::print("\n");
    }
  } else if (driveQuota->parsed()) {
    Status st = s.SetQuota(driveName, quota, files);
    if (!st.ok()) return Fail(st);
  } else if (tokenAdd->parsed()) {
    auto t = s.AddToken(driveName);
    if (!t.ok()) return Fail(t.status());
    if (!tokenOut.empty()) {
      // The token exists in the store before the file is written. If writing fails, it is revoked,
      // because its text can't be shown again and a valid token that no one holds would remain.
      if (Status st = WritePrivateFile(tokenOut, t->token + "\n"); !st.ok()) {
        (void)s.RevokeToken(t->id);  // nobody can have it
        return Fail(st);
      }
      fmt::print(stderr, "token {} for drive {} written to {} (mode 0600)\n", t->id, driveName,
                 tokenOut);
      return 0;
    }
    // The explanation goes to standard error and the token alone to standard output, so that a
    // redirect or a pipe receives just the token and its newline.
    fmt::print(stderr, "token {} for drive {} (shown this once; keep it secret):\n", t->id, driveName);
    fmt::print("{}\n", t->token);
    // Standard output is buffered when it is a file; the flush puts the token there before the
    // check and its warning.
    std::fflush(stdout);
    struct stat out {};
    // Looks at what descriptor 1 really is: terminals and pipes pass, and only a regular file with
    // permission bits for group or others warns. Mode 0644 gives 0644 & 077 = 044 and warns; 0600
    // gives 0.
    if (::fstat(1, &out) == 0 && S_ISREG(out.st_mode) && (out.st_mode & 077) != 0) {
      fmt::print(stderr,
                 "vantrel-service: warning: the token went to a file that others can read; "
                 "chmod 600 it, or make tokens with --out FILE\n");
    }
  } else if (tokenList->parsed()) {
    auto ts = s.Tokens(driveName);
    if (!ts.ok()) return Fail(ts.status());
    for (const auto& t : *ts) {
      fmt::print("{}\t{}\tmade {}", t.id, t.driveName, UtcTime(t.created));
      // 0 means the token is still valid, so the column appears for revoked ones only.
      if (t.revoked) fmt::print("\trevoked {}", UtcTime(t.revoked));
      fmt::print("\n");
    }
  } else if (tokenRevoke->parsed()) {
    Status st = s.RevokeToken(tokenId);
    if (!st.ok()) return Fail(st);
    fmt::print("token {} revoked\n", tokenId);
  } else if (import->parsed()) {
    ProgressLine line;
    // A steady clock, so that setting the system time during a long import doesn't distort the
    // elapsed time.
    auto began = std::chrono::steady_clock::now();
    auto show = [&](const ImportStats& st) {
      line.Show([&] { return ImportProgressText(st, std::chrono::steady_clock::now() - began); });
    };
    auto st = Import(s, driveName, importDir, show);
    // Called on failure as well as success, before any message follows the progress display on the
    // terminal.
    line.Done();
    if (!st.ok()) return Fail(st.status());
    for (const auto& r : st->refused) fmt::print(stderr, "not imported: {}\n", r);
    fmt::print("imported {}\n", ImportSummary(*st));
    // Left-out items don't undo the import: the summary is printed first, and then the status 3
    // lets a script tell this from a failure (1).
    if (!st->complete()) {
      fmt::print(stderr, "vantrel-service: the import is incomplete: {} of {} items not imported\n",
                 WithThousands(st->notImported), WithThousands(st->totalItems));
      return kIncomplete;
    }
  } else if (serve->parsed()) {
    // SIGINT and SIGTERM are blocked and then taken by sigwait in this thread, instead of by a
    // handler. The mask must be set before Start: a request thread without it could receive the
    // signal, whose default action ends the process before Stop is reached.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
    auto port = (*svc)->Start(listen);
    if (!port.ok()) return Fail(port.status());
    fmt::print(stderr, "vantrel-service: objects: {}\n", (*svc)->objects().Describe());
    fmt::print(stderr, "vantrel-service: serving {} on {}{}\n", data, (*svc)->url(),
               serveOpts.testFaults ? " with the test fault knobs" : "");
    int sig = 0;
    // Holds the main thread for as long as the service runs; requests are served by the threads
    // that Start made.
    sigwait(&set, &sig);
    fmt::print(stderr, "vantrel-service: stopping\n");
    (*svc)->Stop();
  } else if (gc->parsed()) {
    // Days become hours: the default of 6 is an age of 144 hours.
    auto rep = s.Gc(std::chrono::hours(24) * gcDays);
    if (!rep.ok()) return Fail(rep.status());
    for (const auto& line : ReportLines(*rep)) fmt::print("{}\n", line);
  }
  // Reached by each command that didn't return earlier. "drive quota" prints nothing on success,
  // so this status is its only answer.
  return 0;
}
