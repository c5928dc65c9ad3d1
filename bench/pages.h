// What a benchmark of the cell path prints about memory beside its figures:
// the system's transparent huge page settings, and after the calls whether
// their scratch had huge pages (the blocks memory.h keeps for the next call
// are the last calls' scratch), and the peak resident size of the process.
// Linux only: elsewhere the lines say "unknown".
#ifndef POLYLJ_BENCH_PAGES_H
#define POLYLJ_BENCH_PAGES_H

#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory.h"

namespace bench_pages {

// The bracketed word of /sys/kernel/mm/transparent_hugepage/<name>.
inline std::string setting(const char *name) {
  const std::string path = std::string("/sys/kernel/mm/transparent_hugepage/") + name;
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return "unknown";
  char buf[256] = {0};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  const char *a = ok ? std::strchr(buf, '[') : nullptr;
  const char *b = a ? std::strchr(a, ']') : nullptr;
  return b ? std::string(a + 1, b) : "unknown";
}

inline void print_settings() {
  std::printf("# transparent huge pages: enabled %s, defrag %s%s\n", setting("enabled").c_str(),
              setting("defrag").c_str(),
              prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1 ? "; disabled for this process" : "");
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), -1 when unknown.
inline long status_kb(const char *field) {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

// The kept blocks' resident and huge-page kB, from /proc/self/smaps.
struct Scratch {
  int blocks = 0;
  double mapped_mib = 0, resident_mib = 0, huge_mib = 0;
};

inline Scratch kept_scratch() {
  Scratch s;
  polylj::memory::Span kept[polylj::memory::kMostKept];
  s.blocks = polylj::memory::kept_blocks(kept, polylj::memory::kMostKept);
  for (int k = 0; k < s.blocks; ++k)
    s.mapped_mib += static_cast<double>(kept[k].length) / 1048576.0;
  std::FILE *f = std::fopen("/proc/self/smaps", "r");
  if (!f) return s;
  char line[512];
  bool inside = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    if (std::sscanf(line, "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
      inside = false;
      for (int k = 0; k < s.blocks; ++k) {
        const auto at = reinterpret_cast<std::uintptr_t>(kept[k].start);
        inside = inside || (lo >= at && hi <= at + kept[k].length);
      }
      continue;
    }
    if (!inside) continue;
    if (std::strncmp(line, "Rss:", 4) == 0)
      s.resident_mib += static_cast<double>(std::atol(line + 4)) / 1024.0;
    if (std::strncmp(line, "AnonHugePages:", 14) == 0)
      s.huge_mib += static_cast<double>(std::atol(line + 14)) / 1024.0;
  }
  std::fclose(f);
  return s;
}

// The resident size before a benchmark's calls on one system, with the
// kept blocks of earlier systems unmapped and the peak reset to it.
inline long start_calls() {
  polylj::memory::trim();
  if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return status_kb("VmRSS");
}

// One line on the scratch of the calls on natom atoms just timed: whether
// it had huge pages, and the peak resident size above that at start_calls
// (the scratch of one call, and of the forces' copy where the caller makes
// one), per atom.
inline void print_scratch(long natom, long start_kb) {
  const Scratch s = kept_scratch();
  const long peak = status_kb("VmHWM");
  std::printf(
      "# scratch at %ld atoms: %d blocks kept, %.0f MiB mapped, %.0f MiB resident, "
      "%.0f MiB on huge pages (%s); peak resident %.1f bytes an atom above the start\n",
      natom, s.blocks, s.mapped_mib, s.resident_mib, s.huge_mib,
      s.resident_mib <= 0                  ? "no blocks"
      : s.huge_mib >= 0.9 * s.resident_mib ? "huge pages"
      : s.huge_mib > 0                     ? "partly huge pages"
                                           : "small pages",
      peak >= 0 && start_kb >= 0
          ? static_cast<double>(peak - start_kb) * 1024.0 / static_cast<double>(natom)
          : -1.0);
}

}  // namespace bench_pages

#endif
