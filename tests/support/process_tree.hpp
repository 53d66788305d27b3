#pragma once
// What a process tree costs, read from /proc: the benchmarks measure the program together with
// the web and network processes WebKit starts below it.
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnu::testing {

// `root` and every process below it that is alive now.
std::vector<pid_t> process_tree(pid_t root);
// CPU time (user + system) the process has used so far, in milliseconds; 0 once it is gone.
double cpu_ms(pid_t pid);
// Proportional set size: shared pages divided among the processes that map them.
long pss_kib(pid_t pid);
long rss_kib(pid_t pid);
std::string process_name(pid_t pid);

}  // namespace tarnu::testing
