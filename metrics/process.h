// The standard process metrics, read from /proc at each scrape.
#pragma once

#include "metrics/metrics.h"

namespace metrics {

// Adds process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds and process_threads, with the names and meaning
// the Prometheus client libraries give them. A value that cannot be read is
// left out of that scrape.
void addProcessMetrics(Registry& registry);

}  // namespace metrics
