#include "extension/platform/queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "volume/util/thread_annotations.h"

namespace vantrel::fskit {
namespace {

// Joins threads that stopped their own queue. One thread, started on first
// use, joined when the process ends.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper r;
    return r;
  }
  void hand(std::thread t) {
    std::lock_guard<std::mutex> l(mu_);
    if (!runner_.joinable()) runner_ = std::thread([this] { run(); });
    handed_.push_back(std::move(t));
    handedCond_.notify_one();
  }
  ~Reaper() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      handedCond_.notify_one();
    }
    if (runner_.joinable()) runner_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      while (handed_.empty() && !done_) handedCond_.wait(l);
      if (handed_.empty()) return;
      std::thread t = std::move(handed_.front());
      handed_.pop_front();
      l.unlock();
      t.join();
      l.lock();
    }
  }
  std::mutex mu_;  // a leaf
  std::condition_variable handedCond_;  // a thread was handed over, or done_
  std::deque<std::thread> handed_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  std::thread runner_ GUARDED_BY(mu_);
};

}  // namespace

struct DispatchQueue::State {
  std::mutex mu;  // guards everything below; a leaf: no task runs under it
  std::condition_variable taskCond;  // a task was queued, or stopping
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  std::map<std::thread::id, std::thread> threads GUARDED_BY(mu);
  std::set<std::thread::id> released GUARDED_BY(mu);  // stopped by their own task
  size_t idle GUARDED_BY(mu) = 0;
  size_t maxThreads = 1;
  bool stopping GUARDED_BY(mu) = false;

  void work() {
    std::unique_lock<std::mutex> l(mu);
    const auto self = std::this_thread::get_id();
    for (;;) {
      // A stop() run by this thread's own task handed it to the reaper: it
      // ends once that task has returned.
      if (released.erase(self) != 0) return;
      while (tasks.empty() && !stopping) {
        idle++;
        taskCond.wait(l);
        idle--;
      }
      if (tasks.empty()) return;  // stopping and drained
      std::function<void()> t = std::move(tasks.front());
      tasks.pop_front();
      l.unlock();
      t();
      t = nullptr;  // what the task captured goes before the lock is taken
      l.lock();
    }
  }
};

DispatchQueue::DispatchQueue(std::string label, Kind kind, size_t maxThreads)
    : label_(std::move(label)), kind_(kind), state_(std::make_shared<State>()) {
  state_->maxThreads = kind == Kind::serial ? 1 : (maxThreads == 0 ? 1 : maxThreads);
}

DispatchQueue::~DispatchQueue() { stop(); }

bool DispatchQueue::async(std::function<void()> task) {
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.mu);
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  // A new thread only when no thread waits for work: a serial queue keeps
  // one, a concurrent one grows while its tasks block.
  if (s.idle < s.tasks.size() && s.threads.size() < s.maxThreads) {
    std::shared_ptr<State> keep = state_;
    std::thread t([keep] { keep->work(); });
    s.threads.emplace(t.get_id(), std::move(t));
  } else {
    s.taskCond.notify_one();
  }
  return true;
}

void DispatchQueue::stop() {
  State& s = *state_;
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.stopping) return;  // another stop() is joining
    s.stopping = true;
    s.taskCond.notify_all();
    threads.swap(s.threads);
    if (threads.count(std::this_thread::get_id()) != 0) s.released.insert(std::this_thread::get_id());
  }
  const auto self = std::this_thread::get_id();
  std::thread mine;
  for (auto& [id, t] : threads) {
    if (id == self) {
      mine = std::move(t);
    } else {
      t.join();
    }
  }
  // The other threads drained the queue before they ended; what is left was
  // queued behind the task that runs this stop() on the queue's only thread.
  for (;;) {
    std::function<void()> t;
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (s.tasks.empty()) {
        s.stopping = false;
        break;
      }
      t = std::move(s.tasks.front());
      s.tasks.pop_front();
    }
    t();
  }
  if (mine.joinable()) Reaper::get().hand(std::move(mine));
}

bool DispatchQueue::onQueue() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->threads.count(std::this_thread::get_id()) != 0;
}

}  // namespace vantrel::fskit
