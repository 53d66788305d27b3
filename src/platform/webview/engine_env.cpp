#include "platform/webview/engine_env.hpp"

#include <cstdlib>

namespace tarnu::platform {

void prepare_web_engine_environment() {
  // The page is one small interface that mostly stands still: its script runs a few
  // milliseconds a second at most, which the interpreter does as well as the JIT compilers,
  // and without them the web process keeps some 20 MiB less (compiled code and the
  // compilers' own data) and spends no time compiling.
  ::setenv("JSC_useJIT", "false", /*overwrite=*/0);
  // The view never composites (see the host), so the GPU-buffer renderer is never used; left
  // on, it still sets up an OpenGL context in this process for nothing, which on machines
  // without a GPU means a software renderer with a thread per core.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  // The engine's own allocator gives free pages back to the system soon after use, and a page
  // that redraws once a second takes them again at every redraw: page faults, zeroed pages and
  // a TLB flush on every core, a third of the web process's time here (0.4-0.5 % of a core of
  // its 1.3-1.5 %). The system's allocator keeps them. The same switch turns off the engine's caging of script objects,
  // a defence against script from the web exploiting the engine; this view only ever runs the program's own script (the
  // host refuses every other page), with the JIT already off.
  ::setenv("Malloc", "1", /*overwrite=*/0);
  // One marking thread for the collector: the heap is about 10 MiB, and the helper threads it
  // starts and ends at each collection, one per core, cost more than they save (0.2 % of a
  // core here).
  ::setenv("JSC_numberOfGCMarkers", "1", /*overwrite=*/0);
}

}  // namespace tarnu::platform
