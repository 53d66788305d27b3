// The page script of bench_host (bench/host.cpp), which a test build runs in its window when
// started with --bench: first paint, an idle spell for the memory figure, then the bridge
// carrying large replies. The figures must come from the real page in the real web view.
(function () {
  if (!window.__tarnu) return;
  function transfer(name) {
    var t0 = performance.now();
    return window.__tarnu.invoke("__test_big_reply", { count: 25, size: 1048576 }).then(function (items) {
      var ms = performance.now() - t0;
      var total = 0;
      for (var i = 0; i < items.length; i++) total += items[i].length;
      return window.__tarnu.invoke("__bench_mark", { name: name, value: ms, bytes: total });
    });
  }
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      window.__tarnu.invoke("__bench_mark", { name: "first-paint" }).then(function () {
        // An idle spell first, for the memory figure.
        return window.__tarnu.invoke("__bench_idle");
      }).then(function () {
        return transfer("bridge-25x1MB");
      }).then(function () {
        return transfer("bridge-25x1MB-again");
      }).catch(function (e) {
        window.__tarnu.invoke("__bench_mark", { name: "error", value: String(e) });
      });
    });
  });
})();
