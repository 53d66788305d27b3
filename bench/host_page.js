// The page script of the benchmarks that run the real program (test build, --bench): bench_host
// (bench/host.cpp) and bench_bridge_messages (bench/bridge_messages.cpp), told apart by the plan
// the program was started with (TARNU_BENCH_PLAN). The figures must come from the real page in
// the real web view.
(function () {
  if (!window.__tarnu) return;
  var invoke = window.__tarnu.invoke;
  function mark(name, fields) {
    var args = { name: name };
    for (var k in fields) args[k] = fields[k];
    return invoke("__bench_mark", args);
  }

  // bench_host: first paint, an idle spell for the memory figure, then the bridge carrying
  // large replies.
  function transfer(name) {
    var t0 = performance.now();
    return invoke("__test_big_reply", { count: 25, size: 1048576 }).then(function (items) {
      var ms = performance.now() - t0;
      var total = 0;
      for (var i = 0; i < items.length; i++) total += items[i].length;
      return mark(name, { value: ms, bytes: total });
    });
  }
  function host() {
    return invoke("__bench_idle").then(function () {
      return transfer("bridge-25x1MB");
    }).then(function () {
      return transfer("bridge-25x1MB-again");
    });
  }

  // bench_bridge_messages: a large call, and a small one made right after it; the time until
  // both are answered, the longest the program's main loop was held meanwhile, and how the
  // large one was answered.
  function held(name, cmd, args) {
    return invoke("__bench_stall").then(function () {
      var t0 = performance.now();
      var first = invoke(cmd, args()).then(
        function () { return "answered"; },
        function (e) { return "refused: " + String(e).slice(0, 160); });
      var next = invoke("__test_echo", { value: 1 });
      return Promise.all([first, next]).then(function (r) {
        var ms = performance.now() - t0;
        return invoke("__bench_stall").then(function (stall) {
          return mark(name, { value: ms, stall: stall, answer: r[0] });
        });
      });
    });
  }
  function numbers(count, n) {
    var a = new Array(count);
    for (var i = 0; i < count; i++) a[i] = n;
    return a;
  }
  function messages() {
    var MiB = 1048576;
    var rid;
    return invoke("plugin:store|load", { path: "bench-messages.json" }).then(function (r) {
      rid = r;
      return held("small call", "__test_echo", function () { return { value: "x" }; });
    }).then(function () {
      return held("log message of 64 MiB", "plugin:log|log", function () {
        return { level: 3, message: "x".repeat(64 * MiB) };
      });
    }).then(function () {
      return held("store value, a text of 16 MiB - 1 KiB", "plugin:store|set", function () {
        return { rid: rid, key: "text", value: "x".repeat(16 * MiB - 1024) };
      });
    }).then(function () {
      return held("store value, 8 Mi - 1 Ki numbers (16 MiB of JSON)", "plugin:store|set", function () {
        return { rid: rid, key: "numbers", value: numbers(8 * MiB - 1024, 0) };
      });
    }).then(function () {
      return held("store cleared of both values", "plugin:store|clear", function () {
        return { rid: rid };
      });
    }).then(function () {
      return held("image from 4 Mi bytes (16 MiB of JSON)", "plugin:image|from_bytes", function () {
        return { bytes: numbers(4 * MiB, 255) };
      });
    }).then(function () {
      return held("image from 16 Mi bytes (64 MiB of JSON)", "plugin:image|from_bytes", function () {
        return { bytes: numbers(16 * MiB, 255) };
      });
    }).then(function () {
      return held("error report with 1 MiB of extra", "report_sentry_event_cmd", function () {
        return { event: { level: "info", message: "bench", extra: { text: "x".repeat(MiB - 1024) } } };
      });
    }).then(function () {
      return held("error report with 16 MiB of extra", "report_sentry_event_cmd", function () {
        return { event: { level: "info", message: "bench", extra: { text: "x".repeat(16 * MiB) } } };
      });
    }).then(function () {
      return mark("done", {});
    });
  }

  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      mark("first-paint", {}).then(function () {
        return invoke("__bench_plan");
      }).then(function (plan) {
        return plan === "messages" ? messages() : host();
      }).catch(function (e) {
        mark("error", { value: String(e) });
      });
    });
  });
})();
