#pragma once
// The IPC commands of the local record store and the screenshot upload queue.
#include "core/dispatch.hpp"

namespace tarnu::records {

void register_records_commands(core::CommandTable& table);

}  // namespace tarnu::records
