/*
 * Runs initdb and pg_ctl as child processes to make a PostgreSQL cluster in a temporary directory,
 * and makes databases in it over libpq. Begin has to succeed before NewDatabase can connect, since
 * dir_ is also the socket's directory. Shared() keeps one cluster for the process, while Start()
 * hands the caller one of its own. Both end in Stop, which clears dir_ so that a second call does
 * nothing.
 */
#include "service/testing/pg_cluster.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantrel::service::testing {
namespace {

constexpr const char* kInstallHint =
    "PostgreSQL 15 is not installed (no initdb in {}): run scripts/setup, or "
    "apt-get install postgresql-15 libpq-dev; the PostgreSQL tests are skipped";

std::string BinDir() {
  if (const char* b = std::getenv("VANTREL_PG_BIN"); b && *b) return b;
  return "/usr/lib/postgresql/15/bin";
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs argv as the cluster's user, its output appended to log; its exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  // Built before the fork, since the child of a threaded process should not allocate memory before
  // it calls exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before the child gives up root. The descriptor itself closes on exec, but its copies
    // as 1 and 2 stay open for the command.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::geteuid() == 0) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
        ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal gives -1, which the callers, comparing with 0, count as a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Keeps the end, where the error is likely to be: of 5000 bytes, those from 3000 on.
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

std::mutex sharedMu;
PgCluster* shared = nullptr;  // made once, stopped at exit
Status sharedFailure;
bool tried = false;

}  // namespace

Result<PgCluster*> PgCluster::Shared() {
  // Held through the whole first start, so that threads arriving meanwhile wait for its outcome.
  std::lock_guard lk(sharedMu);
  if (!tried) {
    // Set before the attempt: a failed start is not tried again, and later callers get the stored
    // failure at once.
    tried = true;
    auto* c = new PgCluster;  // stopped at exit, never deleted
    Status st = c->Begin(false);
    if (st.ok()) {
      shared = c;
      std::atexit([] {
        if (shared) shared->Stop();
      });
    } else {
      sharedFailure = st;
      delete c;
    }
  }
  if (!shared) return sharedFailure;
  return shared;
}

Result<std::unique_ptr<PgCluster>> PgCluster::Start(bool durable) {
  auto c = std::unique_ptr<PgCluster>(new PgCluster);
  // On failure the destructor of c stops and removes whatever Begin had made.
  RETURN_IF_ERROR(c->Begin(durable));
  return c;
}

PgCluster::~PgCluster() { Stop(); }

Status PgCluster::Begin(bool durable) {
  const std::string bin = BinDir();
  // Checked before the directory is made, so a missing installation leaves nothing to remove.
  if (::access((bin + "/initdb").c_str(), X_OK) != 0 || ::access((bin + "/pg_ctl").c_str(), X_OK) != 0) {
    std::string hint = kInstallHint;
    return Status::Error(hint.replace(hint.find("{}"), 2, bin));
  }
  std::string t = (std::filesystem::temp_directory_path() / "vantrel-pg-XXXXXX").string();
  if (!::mkdtemp(t.data())) return Status::Error("mkdtemp: " + std::string(std::strerror(errno)));
  // Set before the steps that may fail, because Stop does nothing while dir_ is empty.
  dir_ = t;
  owner_ = ::getpid();
  // mkdtemp makes a directory open to its owner only, so as root it must be given to the user the
  // commands run as.
  if (::geteuid() == 0 && ::chown(dir_.c_str(), kNobody, kNogroup) != 0)
    return Status::Error("chown " + dir_ + ": " + std::strerror(errno));
  const std::string log = dir_ + "/log";
  // -N: the cluster is thrown away with the test, nothing needs to reach the disk.
  if (Run({bin + "/initdb", "-D", dir_ + "/db", "-A", "trust", "-U", "postgres", "-N", "-E",
           "UTF8", "--locale=C"},
          log) != 0)
    return Status::Error("initdb failed: " + Tail(log));
  // Only a socket in the directory: no port that parallel tests could fight over.
  std::string conf = "-c listen_addresses='' -c unix_socket_directories='" + dir_ +
                     "' -c max_connections=300 -c shared_buffers=" +
                     (durable ? "128MB" : "16MB -c fsync=off");
  // With -w pg_ctl returns once the server is ready, or fails after 120 seconds. The server logs
  // to a file of its own, so a failure shows the ends of both logs.
  if (Run({bin + "/pg_ctl", "-D", dir_ + "/db", "-w", "-s", "-t", "120", "-o", conf, "-l",
           dir_ + "/server.log", "start"},
          log) != 0)
    return Status::Error("pg_ctl start failed: " + Tail(log) + Tail(dir_ + "/server.log"));
  return {};
}

void PgCluster::Stop() {
  // A forked child leaves its parent's cluster alone.
  if (dir_.empty() || ::getpid() != owner_) return;
  (void)Run({BinDir() + "/pg_ctl", "-D", dir_ + "/db", "-m", "immediate", "-s", "stop"},
            dir_ + "/log");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

Result<std::string> PgCluster::NewDatabase() {
  std::string name;
  {
    std::lock_guard lk(mu_);
    // The process id keeps a forked child's names apart from its parent's in the same cluster: the
    // third database of process 41 is t41_3.
    name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++made_);
  }
  const char* keys[] = {"host", "dbname", "user", nullptr};
  // libpq takes a host that starts with a slash as a socket directory. The connection goes to the
  // database initdb made, as CREATE DATABASE needs one to run from.
  const char* vals[] = {dir_.c_str(), "postgres", "postgres", nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return Status::Error("connect to the test cluster: " + msg);
  }
  // The name is made here of digits, never of input.
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQfinish, which frees the text.
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) return Status::Error("CREATE DATABASE: " + msg);
  return "postgresql:///" + name + "?host=" + dir_ + "&user=postgres";
}

}  // namespace vantrel::service::testing
