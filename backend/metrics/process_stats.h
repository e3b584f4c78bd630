#pragma once
// The process's own figures, read from the system at each scrape: what an operator alerts on
// (memory, descriptors near their limit, CPU).
#include <cstdint>
#include <optional>

namespace pellora::backend {

struct ProcessStats {
  std::optional<double> resident_bytes;  // /proc/self/statm
  std::optional<double> virtual_bytes;
  std::optional<double> open_fds;            // entries of /proc/self/fd
  std::optional<double> max_fds;             // the soft RLIMIT_NOFILE
  double cpu_seconds = 0;                    // user + system, getrusage
  std::optional<double> start_time_seconds;  // since the Unix epoch
};

// Reads them now; a figure the system does not give stays empty.
ProcessStats read_process_stats();

}  // namespace pellora::backend
