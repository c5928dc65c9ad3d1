// The large scratch blocks of memory.h: their alignment and reuse, the
// bound on what is kept, several threads at once, and a refused mapping,
// which makes the cell path decline; and the cell path's bits on blocks an
// earlier call has written.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "cells.h"
#include "melt.h"
#include "memory.h"
#include "reference.h"

namespace {

namespace memory = polylj::memory;
using polylj::cells::Options;
using polylj::cells::Result;
using reference::Config;

// Refuses every mapping while set (see mmap below).
std::atomic<bool> refuse{false};

std::uintptr_t address(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

bool is_kept(const void *block) {
  memory::Span kept[memory::kMostKept];
  const int n = memory::kept_blocks(kept, memory::kMostKept);
  for (int k = 0; k < n; ++k)
    if (address(kept[k].start) < address(block) &&
        address(block) < address(kept[k].start) + kept[k].length)
      return true;
  return false;
}

// A block given back is kept and serves the next request it fits, but not
// one that would hold it at twice the size asked for, nor a larger one.
TEST(Memory, KeptBlocksServeTheRequestsTheyFit) {
  memory::trim();
  const std::size_t size = 3 * memory::kHugePage;
  char *a = static_cast<char *>(memory::obtain(size));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(address(a) % 64, 0u);
  // The mapping starts at a huge page, so every whole one in it can be huge.
  EXPECT_LT(address(a) % memory::kHugePage, 4096u);
  std::memset(a, 1, size);
  memory::release(a);
  EXPECT_TRUE(is_kept(a));
  struct Case {
    std::size_t bytes;
    bool reused;
  } cases[] = {{size, true},
               {size / 2 + memory::kHugePage, true},
               {size / 4, false},
               {size + memory::kHugePage, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    void *b = memory::obtain(c.bytes);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b == a, c.reused);
    std::memset(b, 2, c.bytes);
    memory::release(b);
    // Each is kept in turn; the smaller ones pushed out nothing.
    EXPECT_TRUE(is_kept(b));
  }
  memory::trim();
  EXPECT_FALSE(is_kept(a));
}

// A block beyond the bound on what is kept goes back to the system at once.
TEST(Memory, KeepsNoMoreThanTheBound) {
  memory::trim();
  void *big = memory::obtain(memory::kept_limit());
  ASSERT_NE(big, nullptr);  // mapped, never touched
  memory::release(big);
  EXPECT_FALSE(is_kept(big));
}

// Threads taking and giving back blocks at once never share one.
TEST(Memory, ThreadsNeverShareABlock) {
  memory::trim();
  std::atomic<int> clashes{0};
  std::vector<std::thread> team;
  for (int t = 0; t < 8; ++t)
    team.emplace_back([t, &clashes] {
      for (int k = 0; k < 300; ++k) {
        const std::size_t bytes = memory::kLarge + std::size_t(k % 3) * memory::kHugePage;
        volatile char *p = static_cast<char *>(memory::obtain(bytes));
        if (p == nullptr) {
          ++clashes;
          return;
        }
        p[0] = p[bytes - 1] = static_cast<char>(t);
        std::this_thread::yield();
        if (p[0] != t || p[bytes - 1] != t) ++clashes;
        memory::release(const_cast<char *>(p));
      }
    });
  for (std::thread &t : team) t.join();
  EXPECT_EQ(clashes.load(), 0);
  memory::trim();
}

// Large enough that the serial and the parallel path take blocks of
// memory.h.
Config large_melt(unsigned seed) {
  return testing_melt::melt(
      {"", 70000, 10, 0.85, 2.5, testing_melt::Placement::kUnwrapped, seed});
}

struct Outcome {
  Result result;
  double energy;
  std::vector<double> forces;
};

Outcome call(const Config &c, int threads) {
  Options o;
  o.threads = threads;
  const polylj::System s{c.pos.data(), c.natom, c.dim, c.m, c.l, c.rc};
  Outcome r{Result::kDeclined, -1.25, std::vector<double>(c.pos.size(), 7.5)};
  r.result = polylj::cells::energy_forces(s, r.forces.data(), &r.energy, o);
  return r;
}

bool same_bits(const Outcome &a, const Outcome &b) {
  return a.result == b.result && std::memcmp(&a.energy, &b.energy, sizeof(double)) == 0 &&
         std::memcmp(a.forces.data(), b.forces.data(), sizeof(double) * a.forces.size()) == 0;
}

// A call on blocks that another system's call has filled gives the bits of
// a call on fresh ones: nothing reads scratch it has not written.
TEST(Memory, KeptScratchChangesNoBit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the cell path takes every block from posix_memalign";
#endif
  const Config c = large_melt(81), other = large_melt(82);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    memory::trim();
    const Outcome fresh = call(c, threads);
    ASSERT_EQ(fresh.result, Result::kDone);
    memory::Span kept[memory::kMostKept];
    EXPECT_GT(memory::kept_blocks(kept, memory::kMostKept), 0);
    ASSERT_EQ(call(other, threads).result, Result::kDone);
    EXPECT_TRUE(same_bits(fresh, call(c, threads)));
  }
  memory::trim();
}

// A child forked with blocks kept (they reach it as fresh pages) calls on
// them and gets the parent's bits.
TEST(Memory, ForkedChildCallsOnKeptBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the cell path takes every block from posix_memalign";
#endif
  const Config c = large_melt(84);
  memory::trim();
  const Outcome first = call(c, 1);
  ASSERT_EQ(first.result, Result::kDone);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);
    _exit(same_bits(first, call(c, 1)) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(same_bits(first, call(c, 1)));
  memory::trim();
}

// When the system refuses the mapping, obtain says so and the cell path
// declines, having written nothing; once it maps again the call goes
// through.
TEST(Memory, RefusedMappingDeclines) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under ASan the cell path takes every block from posix_memalign";
#endif
  const Config c = large_melt(83);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    memory::trim();
    refuse = true;
    EXPECT_EQ(memory::obtain(memory::kLarge), nullptr);
    const Outcome declined = call(c, threads);
    refuse = false;
    EXPECT_EQ(declined.result, Result::kDeclined);
    EXPECT_EQ(declined.energy, -1.25);
    for (double f : declined.forces) ASSERT_EQ(f, 7.5);
    EXPECT_EQ(call(c, threads).result, Result::kDone);
  }
  memory::trim();
}

}  // namespace

// This program's mappings: the system's, or ENOMEM while refuse is set.
// Only memory.cpp calls mmap by that name; the C library maps through its
// own internal entry.
extern "C" void *mmap(void *addr, std::size_t length, int prot, int flags, int fd,
                      off_t offset) {
  if (refuse.load()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void *>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
}
