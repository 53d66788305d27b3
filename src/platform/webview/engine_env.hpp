#pragma once
// Settings of the web engine that only its environment carries: the web and network
// processes inherit them from ours when they start.

namespace tarnu::platform {

// Sets the engine's variables this program runs with, each only when the environment does
// not already name it (someone diagnosing the engine keeps their own). Call it first thing in
// main, before any thread exists: setenv is not safe while other threads read the environment.
void prepare_web_engine_environment();

}  // namespace tarnu::platform
