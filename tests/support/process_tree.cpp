#include "support/process_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace tarnu::testing {

namespace {

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses).
std::optional<std::istringstream> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return std::istringstream(text.substr(close + 2));
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto rest = stat_fields(pid);
  if (!rest) return std::nullopt;
  std::string state;
  pid_t ppid = 0;
  *rest >> state >> ppid;
  return ppid;
}

long status_kib(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto pid = static_cast<pid_t>(std::stol(name));
    if (auto pp = parent_of(pid)) all.emplace_back(pid, *pp);
  }
  std::vector<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [p, pp] : all) {
      if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
      if (std::find(tree.begin(), tree.end(), pp) != tree.end()) {
        tree.push_back(p);
        grew = true;
      }
    }
  }
  return tree;
}

double cpu_ms(pid_t pid) {
  auto rest = stat_fields(pid);
  if (!rest) return 0;
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (*rest >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long pss_kib(pid_t pid) { return status_kib(pid, "smaps_rollup", "Pss:"); }

long rss_kib(pid_t pid) { return status_kib(pid, "status", "VmRSS:"); }

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace tarnu::testing
