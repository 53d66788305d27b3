#include "timer/activity_monitor.hpp"

namespace tarnu {

void run_activity_monitor(std::shared_ptr<ActivityCounters>, std::shared_ptr<std::atomic<bool>>) {
  // The input listener lands with the timer subsystem; until then nothing is counted.
}

}  // namespace tarnu
