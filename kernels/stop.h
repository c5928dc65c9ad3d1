// Asking System::interrupt whether to stop, cheaply: once per so many pairs
// of work, counted by the loops themselves.  Internal linkage, like pair.h:
// this header is compiled for several instruction sets.
#ifndef POLYLJ_KERNELS_STOP_H
#define POLYLJ_KERNELS_STOP_H

#include <cstdint>

#include "impl.h"

namespace polylj {
namespace {

class Stop {
 public:
  // `per_poll`: pairs of work between two questions, about a millisecond
  // of the loop that counts them.
  Stop(const System &s, std::int64_t per_poll)
      : interrupt_(s.interrupt), per_poll_(per_poll), left_(per_poll) {}

  // The longest run of pairs a loop should make between two calls of done.
  std::int64_t chunk() const { return per_poll_; }

  // Counts `pairs` done; true when the caller asks to stop.
  bool done(std::int64_t pairs) {
    if (interrupt_ == nullptr) return false;
    left_ -= pairs;
    if (left_ > 0) return false;
    left_ = per_poll_;
    return interrupt_->poll(interrupt_->ctx);
  }

 private:
  const Interrupt *interrupt_;
  std::int64_t per_poll_;
  std::int64_t left_;
};

}  // namespace
}  // namespace polylj

#endif
