#pragma once
// The process's open-file limit: every open stream holds a client and an upstream descriptor.

namespace pellora::backend {

// Raises the soft RLIMIT_NOFILE towards `wanted` (never above the hard limit, never lower than it
// is). Returns the soft limit in force afterwards.
unsigned long raise_open_file_limit(unsigned long wanted);

// The default cap on open client connections under `open_files` descriptors. Streams that share
// the upstream's HTTP/2 connections need little beside their client's descriptor: all but a
// reserve (the listener, Redis, files, the upstream connections at 100 streams each, with room
// to spare) go to clients. Streams that each hold an upstream connection of their own (plain
// HTTP, a proxy) get half of what the reserve leaves.
unsigned long default_connection_cap(unsigned long open_files, bool upstream_per_stream);

}  // namespace pellora::backend
