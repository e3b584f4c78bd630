/*
 * Collects the process's memory, descriptor, CPU and start-time figures from /proc and system
 * calls. The sources are read independently, so one that fails leaves its own fields empty, or the
 * CPU time at 0, and the others are still filled.
 */
#include "backend/metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace pellora::backend {
namespace {

// For example, 3 seconds and 250000 microseconds give 3.25.
double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Seconds since the epoch at which the system booted (the start time in /proc is relative to it).
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      if (in >> value) return value;
      return std::nullopt;
    }
    // Skips the rest of the line, so the next word read is again the first of a line.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// The kernel gives the start in clock ticks since boot. With a boot time of 1700000000, 250000
// ticks at 100 per second give 1700002500.
std::optional<double> start_time() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 22 (starttime) is the 20th after the name.
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  const auto boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  try {
    // std::stod throws on text that is not a number, which is reported as no figure.
    return *boot + std::stod(field) / static_cast<double>(ticks);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats stats;
  {
    std::ifstream in("/proc/self/statm");
    double pages_virtual = 0, pages_resident = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    // statm counts pages, with the total size first and the resident size second: 25000 pages of
    // 4096 bytes are 102400000 bytes.
    if (in >> pages_virtual >> pages_resident && page > 0) {
      stats.virtual_bytes = pages_virtual * static_cast<double>(page);
      stats.resident_bytes = pages_resident * static_cast<double>(page);
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out the "." and ".." entries.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    stats.open_fds = count - 1;  // the listing's own descriptor
  }
  rlimit files{};
  // An unlimited setting stays empty, since it has no number to compare open_fds with.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<double>(files.rlim_cur);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  }
  stats.start_time_seconds = start_time();
  return stats;
}

}  // namespace pellora::backend
