// Drives the real bridge and reports what arrived through the "report" command.
(async () => {
  // Deep equality of JSON values; object key order is free.
  const sameJson = (a, b) => {
    if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return a === b;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
  };
  const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
  const out = {};
  try {
    out.inlineRan = window.inlineRan === true;

    // Two listeners; the second is removed before the event comes.
    let gotEvent;
    const eventArrived = new Promise((resolve) => { gotEvent = resolve; });
    const unlisten = tessorin.listen('tick-event', (payload) => gotEvent(payload));
    let removedCalls = 0;
    tessorin.listen('tick-event', () => removedCalls++)();

    out.tick = await settle(tessorin.invoke('tick', { n: 41 }));
    out.event = await eventArrived;
    unlisten();
    out.removedCalls = removedCalls;

    // The awkward text the program sent comes back unchanged through a call.
    const sent = { text: out.event.text, list: [1, 2.5, null, true, JSON.parse('{"__proto__":"x"}')] };
    out.echo = await settle(tessorin.invoke('echo', { value: sent }));
    out.echoSame = sameJson(out.echo.value, sent);

    out.nope = await settle(tessorin.invoke('nope', {}));
    out.badArgs = await settle(tessorin.invoke('tick', { n: 'x' }));
    out.unserializable = await settle(tessorin.invoke('echo', { value: 10n }));

    // Arguments that are not strict JSON (a repeated key) reaching the program.
    const channel = window.webkit.messageHandlers.tessorin;
    const realPost = channel.postMessage.bind(channel);
    channel.postMessage = (m) => realPost(m.cmd === 'corrupt' ? { ...m, cmd: 'tick', args: '{"n":1,"n":2}' } : m);
    out.corrupt = await settle(tessorin.invoke('corrupt', {}));
    channel.postMessage = realPost;

    out.dialogBadOption = await settle(tessorin.dialog.open({ multiple: 'yes' }));
    // The test answers these dialogs: Yes, Save, Cancel.
    out.ask = await settle(tessorin.dialog.ask('继续？', { title: 'Smoke', kind: 'warning' }));
    const folder = (await tessorin.invoke('temp_dir', {}));
    out.save = await settle(tessorin.dialog.save({ defaultPath: `${folder}/out.txt`,
                                                   filters: [{ name: 'Text', extensions: ['txt'] }] }));
    out.open = await settle(tessorin.dialog.open({ directory: true, defaultPath: folder }));

    const status = async (path) => {
      try { return (await fetch(path)).status; } catch (e) { return String(e); }
    };
    out.missing = await status('missing.js');
    out.escape = await status('../../../../etc/passwd');
    out.found = await status('smoke.js');
  } catch (e) {
    out.failure = String(e && e.stack ? e.stack : e);
  }
  await tessorin.invoke('report', { results: out });
})();
