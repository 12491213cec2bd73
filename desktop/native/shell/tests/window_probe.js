// Run in the main window by the test hook. Reports one line per finding through
// test:report; the test reads them from the program's standard output.
(async () => {
  const shell = window.__WRENBOX_SHELL__;
  const report = (line) => shell.call("test:report", { line });
  const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const attempt = async (promise) => {
    try { return "ok " + JSON.stringify(await promise); } catch (failure) { return "error " + failure; }
  };
  try {
    await report("label " + shell.windowLabel);
    await report("info " + JSON.stringify(await shell.call("test:window_info", {})));
    await shell.call("test:resize", { width: 300, height: 200 });
    await settle(300);
    const shrunk = await shell.call("test:window_info", {});
    await report("shrunk " + shrunk.width + "x" + shrunk.height);
    await shell.call("test:resize", { width: 1400, height: 900 });
    await report("command " + await attempt(shell.invoke("list_account_settings", {})));
    await report("command-error " + await attempt(shell.invoke("save_account_settings", {})));
    await report("unknown " + await attempt(shell.invoke("no_such_command_here", {})));
    await report("denied " + await attempt(shell.call("window:set_title", { title: "x" })));
    await settle(1000);
    await report("snapshot " + await attempt(shell.call("test:snapshot", { path: window.__WRENBOX_SNAPSHOT__ })));

    localStorage.setItem("wrenbox-test-key", "written in main");
    const results = new Promise((resolve) => {
      shell.listen("probe-result", (event) => resolve(event.payload));
    });
    const compose = "compose-1712345678901-a1b2c3";
    await report("create " + await attempt(shell.call("webview:create_webview_window", {
      label: compose, options: { url: "index.html#/compose", title: "New Message", width: 720, height: 760 } })));
    await report("duplicate " + await attempt(shell.call("webview:create_webview_window", {
      label: compose, options: {} })));
    await report("foreign " + await attempt(shell.call("webview:create_webview_window", {
      label: "elsewhere", options: { url: "https://example.com/" } })));
    const probe = `
      if (window.__WRENBOX_SHELL__ && !window.__probed && document.readyState === "complete") {
        window.__probed = true;
        (async () => {
          const s = window.__WRENBOX_SHELL__;
          let create = "created";
          try { await s.call("webview:create_webview_window", { label: "sneaky", options: {} }); }
          catch (failure) { create = String(failure); }
          let focus = "focused";
          try { await s.call("window:set_focus", { label: "main" }); } catch (failure) { focus = String(failure); }
          await s.call("event:emit_to", { target: "main", event: "probe-result", payload: {
            label: s.windowLabel, create, focus, stored: localStorage.getItem("wrenbox-test-key") } });
        })();
      }`;
    let payload = null;
    for (let i = 0; i < 100 && payload === null; ++i) {
      await shell.call("test:exec", { label: compose, script: probe });
      payload = await Promise.race([results, settle(200).then(() => null)]);
    }
    await report("event " + JSON.stringify(payload));
    await report("windows " + JSON.stringify(await shell.call("window:get_all_windows", {})));
    await shell.call("window:close", { label: compose });
  } catch (failure) {
    await report("failed " + failure);
  }
  await shell.call("window:close", {});
})();
