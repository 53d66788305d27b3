#pragma once
// The IPC commands of the local record store and the screenshot upload queue.
#include "core/dispatch.hpp"

namespace tarnu {

void register_records_commands(CommandTable& table);

}  // namespace tarnu
