// Waiting for a reply handler: the host calls the volume's operations, each
// of which replies once through a handler, on any thread, before or after
// the operation returns, and waits for that reply where it called.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "extension/platform/errors.h"
#include "extension/platform/volume.h"

namespace vantrel::fusehost {

// The volume's answer to one operation, waited for on the kernel's thread.
// The state is shared with the reply handler, which may run on any thread,
// before or after the operation returns.
template <class T>
class Answer {
 public:
  Answer() : s_(std::make_shared<State>()) {}
  fskit::FSReply<T> Reply() {
    return [s = s_](std::optional<T> r, fskit::FSErrorRef e) {
      std::lock_guard<std::mutex> l(s->mu);
      s->result = std::move(r);
      s->error = e;
      s->done = true;
      s->cv.notify_one();
    };
  }
  // The Darwin error number of the answer: the error's, or EIO for a reply
  // with neither result nor error.
  int Wait() {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->cv.wait(l, [&] { return s_->done; });
    if (s_->error) return s_->error->code != 0 ? s_->error->code : fskit::kEIO;
    return s_->result ? 0 : fskit::kEIO;
  }
  T& value() { return *s_->result; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> result;
    fskit::FSErrorRef error;
  };
  std::shared_ptr<State> s_;
};

// An answer that carries only an error (FSStatusReply) or nothing at all.
class Done {
 public:
  Done() : s_(std::make_shared<State>()) {}
  fskit::FSStatusReply Reply() {
    return [s = s_](fskit::FSErrorRef e) { s->Set(e); };
  }
  std::function<void()> Plain() {
    return [s = s_] { s->Set(std::nullopt); };
  }
  int Wait() {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->cv.wait(l, [&] { return s_->done; });
    return s_->error ? (s_->error->code != 0 ? s_->error->code : fskit::kEIO) : 0;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    fskit::FSErrorRef error;
    void Set(fskit::FSErrorRef e) {
      std::lock_guard<std::mutex> l(mu);
      error = e;
      done = true;
      cv.notify_one();
    }
  };
  std::shared_ptr<State> s_;
};


}  // namespace vantrel::fusehost
