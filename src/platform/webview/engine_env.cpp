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
}

}  // namespace tarnu::platform
