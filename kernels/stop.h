// Asking System::interrupt whether to stop, and remembering the answer.
// One type, Poller, paced by a policy:
//   Latch    asks at every poll: the entry points' adaptor, which the runs
//            see as their System::interrupt (as_interrupt), so that the
//            entry point learns that a run was stopped, and a path that
//            polls after a stop (the cell path declining, say) stops at
//            once;
//   Stop     asks once per so many pairs of work, counted by the all-pairs
//            loops themselves (done);
//   the cell path's PacedStop asks at most once a millisecond however
//            often its loops look (poll).
// Once the caller has answered true, every later poll answers true without
// asking.  Internal linkage, like pair.h: this header is compiled for
// several instruction sets; the clock is read only where the millisecond
// policy is used, which no vector unit does.
#ifndef POLYLJ_KERNELS_STOP_H
#define POLYLJ_KERNELS_STOP_H

#include <cstdint>
#include <ctime>

#include "impl.h"

namespace polylj {
namespace {

// Ask at every poll.
struct EveryPoll {
  bool due(std::int64_t) { return true; }
};

// Ask once `per_poll` units of work have been counted since the last
// question.
struct PerWork {
  explicit PerWork(std::int64_t every) : per_poll(every), left(every) {}
  bool due(std::int64_t work) {
    left -= work;
    if (left > 0) return false;
    left = per_poll;
    return true;
  }
  std::int64_t per_poll, left;
};

// Ask at most once a millisecond.  clock_gettime, not std::chrono: no
// standard template is instantiated wherever this header goes.
struct PerMillisecond {
  static std::int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  }
  bool due(std::int64_t) {
    const std::int64_t now = now_ns();
    if (now - last < 1000000) return false;
    last = now;
    return true;
  }
  std::int64_t last = now_ns();
};

template <class Pace>
class Poller {
 public:
  template <class... PaceArgs>
  explicit Poller(const Interrupt *in, PaceArgs... pace)
      : in_(in != nullptr && in->poll != nullptr ? in : nullptr), pace_(pace...) {}
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // True when the caller asks to stop, now or before; `work` done since
  // the last poll, for a policy that counts it.
  bool poll(std::int64_t work = 1) {
    if (in_ == nullptr) return false;
    if (stopped_) return true;
    if (!pace_.due(work)) return false;
    stopped_ = in_->poll(in_->ctx);
    return stopped_;
  }
  bool stopped() const { return stopped_; }

  // This poller as an Interrupt, for a run to ask through it; null when
  // there is nothing to ask.  Valid while the poller lives.
  const Interrupt *as_interrupt() {
    if (in_ == nullptr) return nullptr;
    self_ = Interrupt{&Poller::ask, this};
    return &self_;
  }

 protected:
  const Pace &pace() const { return pace_; }

 private:
  static bool ask(void *ctx) { return static_cast<Poller *>(ctx)->poll(); }
  const Interrupt *in_;
  Pace pace_;
  bool stopped_ = false;
  Interrupt self_;  // set by as_interrupt: a per-call store the loops skip
};

using Latch = Poller<EveryPoll>;
using PacedStop = Poller<PerMillisecond>;

// The all-pairs loops' stop: `per_poll` pairs of work between two
// questions, about a millisecond of the loop that counts them.
class Stop : public Poller<PerWork> {
 public:
  Stop(const System &s, std::int64_t per_poll) : Poller<PerWork>(s.interrupt, per_poll) {}
  // The longest run of pairs a loop should make between two calls of done.
  std::int64_t chunk() const { return pace().per_poll; }
  // Counts `pairs` done; true when the caller asks to stop.
  bool done(std::int64_t pairs) { return poll(pairs); }
};

}  // namespace
}  // namespace polylj

#endif
