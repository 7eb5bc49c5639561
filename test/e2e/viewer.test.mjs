// The viewer page in a desktop browser on the WebSocket transport, against a
// real demo server: hello, status, frames, keyboard, clipboard, mouse, wheel,
// controls, bad frames and a session the server ends.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  DESKTOP_H,
  DESKTOP_W,
  canvasDrawn,
  clientPoint,
  keyMessages,
  launch,
  mouseMessages,
  recordWebSocket,
  screenshot,
  startServer,
  visibleParts,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-viewer-token';
const LIVE = /^live {2}1280x800 {2}demo {2}(relay|P2P)$/;

describe('viewer on a desktop browser (WebSocket)', () => {
  let server;
  let browser;
  let page;
  let rec;

  before(async () => {
    server = await startServer(TOKEN);
    browser = await launch({ viewport: { width: 1280, height: 860 } });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    page = await browser.context.newPage();
    rec = recordWebSocket(page);
    await page.goto(`${server.base}/abc/?token=${TOKEN}`);
    await waitForText(page, '#status', LIVE);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Waits for the messages an action causes: everything sent from `from` on
  // that satisfies `done`.
  async function sentSince(from, done, what) {
    return waitFor(() => {
      const list = rec.sent.slice(from);
      return done(list) ? list : false;
    }, what);
  }

  it('says hello with the token on /ws under the page path and shows the desktop', async () => {
    assert.equal(rec.sockets[0].url(), `ws://127.0.0.1:${server.port}/abc/ws`);
    assert.deepEqual(rec.sent[0], {
      type: 'hello',
      version: 1,
      quality: 0,
      width: 0,
      height: 0,
      mode: 0,
      fps: 0,
      token: TOKEN,
      regions: true,
      video: ['vp8'],
      server_quality: true,
    });
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]),
      [DESKTOP_W, DESKTOP_H],
    );
    await waitFor(() => canvasDrawn(page), 'a frame drawn on the canvas');
    await waitForText(page, '#stats', /^~[1-9]\d* fps$/);
    assert.equal(await page.isHidden('#overlay'), true);
  });

  it('lays out for a wide screen with a fine pointer', async () => {
    const parts = await visibleParts(page);
    assert.deepEqual(
      { menuBtn: parts.menuBtn, inline: parts.inlineControls, clipboardBar: parts.clipboardBar, mobileBar: parts.mobileBar },
      { menuBtn: false, inline: true, clipboardBar: true, mobileBar: false },
    );
    assert.ok(parts.canvasInsideStage, 'canvas fits the stage');
    assert.ok(Math.abs(parts.canvasRatio - DESKTOP_W / DESKTOP_H) < 0.01, `aspect ratio kept: ${parts.canvasRatio}`);
    await screenshot(page, 'viewer-desktop.png');
  });

  it('sends mouse buttons at desktop positions', async () => {
    const p = await clientPoint(page, 100, 200);
    await page.mouse.move(p.x, p.y);
    await waitFor(() => rec.sent.some((m) => m.type === 'mouse' && m.x === p.dx && m.y === p.dy), 'the move');
    const from = rec.sent.length;
    await page.mouse.down({ button: 'right' });
    await page.mouse.down({ button: 'left' });
    await page.mouse.up({ button: 'right' });
    await page.mouse.up({ button: 'left' });
    const list = await sentSince(from, (l) => mouseMessages(l).length >= 4, 'four button messages');
    assert.deepEqual(
      mouseMessages(list).map((m) => [m.x, m.y, m.mask, m.wheel]),
      [
        [p.dx, p.dy, 4, 0],
        [p.dx, p.dy, 5, 0],
        [p.dx, p.dy, 1, 0],
        [p.dx, p.dy, 0, 0],
      ],
    );
  });

  // A tap makes the browser send a mouse click of its own afterwards, which
  // the page ignores for a moment; a page that has seen no touch at all must
  // not ignore a click in its first moments. The page's clock stands still
  // here, so the click comes "at once" however slow the machine is.
  it('takes a click made as soon as the page is live', async () => {
    const fresh = await browser.context.newPage();
    const own = recordWebSocket(fresh);
    try {
      await fresh.clock.install({ time: 0 });
      await fresh.clock.pauseAt(1000);
      await fresh.goto(`${server.base}/abc/?token=${TOKEN}`);
      await waitForText(fresh, '#status', LIVE);
      assert.ok((await fresh.evaluate(() => performance.now())) < 500, 'still in the first half second');
      const p = await clientPoint(fresh, 300, 300);
      await fresh.mouse.click(p.x, p.y);
      await waitFor(() => mouseMessages(own.sent).some((m) => m.mask === 1 && m.x === p.dx && m.y === p.dy), 'the press');
    } finally {
      await fresh.close();
    }
  });

  it('turns wheel deltas into whole ticks', async () => {
    const cases = [
      [30, 1],
      [-30, -1],
      [-250, -2],
      [260, 3],
      [120, 1],
    ];
    const p = await clientPoint(page, 640, 400);
    await page.mouse.move(p.x, p.y);
    for (const [delta, ticks] of cases) {
      const from = rec.sent.length;
      await page.mouse.wheel(0, delta);
      const list = await sentSince(from, (l) => l.some((m) => m.type === 'mouse' && m.wheel !== 0), `wheel ${delta}`);
      const wheel = list.find((m) => m.type === 'mouse' && m.wheel !== 0);
      assert.deepEqual([wheel.x, wheel.y, wheel.wheel], [p.dx, p.dy, ticks], `delta ${delta}`);
    }
  });

  it('sends one press and one release for a held key', async () => {
    const from = rec.sent.length;
    await page.keyboard.down('b');
    await page.keyboard.down('b'); // auto-repeats
    await page.keyboard.down('b');
    await page.keyboard.up('b');
    await page.keyboard.press('Escape');
    const list = await sentSince(from, (l) => l.some((m) => m.key === 'Escape' && !m.down), 'the closing Escape');
    assert.deepEqual(
      keyMessages(list).filter((m) => m.code === 'KeyB'),
      [
        { type: 'key', key: 'b', code: 'KeyB', down: true, repeat: false, ctrl: false, alt: false, shift: false, meta: false },
        { type: 'key', key: 'b', code: 'KeyB', down: false, repeat: false, ctrl: false, alt: false, shift: false, meta: false },
      ],
    );
  });

  it('sends the modifiers held with a key as its flags', async () => {
    // [modifier held, key pressed under it, the flags both of its messages carry]
    const cases = [
      ['Shift', 'KeyA', { ctrl: false, alt: false, shift: true, meta: false }],
      ['Alt', 'KeyB', { ctrl: false, alt: true, shift: false, meta: false }],
      // Not a clipboard shortcut: it goes to the remote like any other key.
      ['Control', 'KeyZ', { ctrl: true, alt: false, shift: false, meta: false }],
      ['Meta', 'KeyD', { ctrl: false, alt: false, shift: false, meta: true }],
    ];
    for (const [modifier, code, flags] of cases) {
      const from = rec.sent.length;
      await page.keyboard.down(modifier);
      await page.keyboard.press(code);
      await page.keyboard.up(modifier);
      const list = await sentSince(from, (l) => l.some((m) => m.key === modifier && !m.down), `${modifier} released`);
      assert.deepEqual(
        keyMessages(list)
          .filter((m) => m.code === code)
          .map(({ down, repeat, ctrl, alt, shift, meta }) => ({ down, repeat, ctrl, alt, shift, meta })),
        [
          { down: true, repeat: false, ...flags },
          { down: false, repeat: false, ...flags },
        ],
        `${modifier}+${code}`,
      );
    }
  });

  it('lets keys still held go on the remote when the page loses focus', async () => {
    const from = rec.sent.length;
    await page.keyboard.down('Alt');
    await page.keyboard.down('b');
    try {
      await sentSince(from, (l) => l.some((m) => m.code === 'KeyB' && m.down), 'the press of B');
      const lost = rec.sent.length;
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      const list = await sentSince(lost, (l) => keyMessages(l).length >= 2, 'the releases');
      const none = { repeat: false, ctrl: false, alt: false, shift: false, meta: false };
      assert.deepEqual(keyMessages(list), [
        { type: 'key', key: 'Alt', code: 'AltLeft', down: false, ...none },
        { type: 'key', key: 'b', code: 'KeyB', down: false, ...none },
      ]);
    } finally {
      await page.keyboard.up('b');
      await page.keyboard.up('Alt');
    }
  });

  it('keeps typing in the clipboard text area to the page', async () => {
    await page.click('#clipText');
    const from = rec.sent.length;
    await page.keyboard.type('abc');
    await page.locator('#clipText').blur();
    await page.keyboard.press('Escape');
    const list = await sentSince(from, (l) => l.some((m) => m.key === 'Escape' && !m.down), 'the closing Escape');
    assert.deepEqual(
      list.map((m) => m.key),
      ['Escape', 'Escape'],
    );
    await page.fill('#clipText', '');
  });

  it('sends copy and cut to the remote as Ctrl and the letter, then copies its clipboard', async () => {
    // Put a text on the remote clipboard with "Send", and let the server echo it.
    await page.fill('#clipText', 'remote text 1');
    await page.click('#clipSend');
    // The change comes back once per selection; after both, nothing more
    // arrives that could write the browser clipboard behind the test's back.
    await waitFor(
      () =>
        ['clipboard', 'primary'].every((sel) =>
          rec.received.some((m) => m.type === 'clipboard' && m.selection === sel && m.text === 'remote text 1'),
        ),
      'the clipboard change pushed back',
    );
    await waitFor(async () => (await page.inputValue('#clipText')) === 'remote text 1', 'the push shown');
    const flags = (ctrl, meta = false) => ({ repeat: false, ctrl, alt: false, shift: false, meta });
    const key = (k, code, down, f) => ({ type: 'key', key: k, code: code, down: down, ...f });
    // The demo desktop's clipboard does not change on its copy keys, so the
    // page asks for it once the wait is over. Cmd (Meta) is let go around
    // the Ctrl shortcut, which is what the remote's applications know.
    const cases = [
      ['Control', 'c', 'KeyC', [
        key('Control', 'ControlLeft', true, flags(true)),
        key('c', 'KeyC', true, flags(true)),
        key('c', 'KeyC', false, flags(true)),
      ]],
      ['Control', 'x', 'KeyX', [
        key('Control', 'ControlLeft', true, flags(true)),
        key('x', 'KeyX', true, flags(true)),
        key('x', 'KeyX', false, flags(true)),
      ]],
      ['Meta', 'c', 'KeyC', [
        key('Meta', 'MetaLeft', true, flags(false, true)),
        key('Meta', 'MetaLeft', false, flags(false)),
        key('Control', 'ControlLeft', true, flags(true)),
        key('c', 'KeyC', true, flags(true)),
        key('c', 'KeyC', false, flags(true)),
        key('Control', 'ControlLeft', false, flags(false)),
        key('Meta', 'MetaLeft', true, flags(false, true)),
      ]],
    ];
    for (const [modifier, letter, code, keysSent] of cases) {
      await page.evaluate(() => navigator.clipboard.writeText('something local'));
      await page.fill('#clipText', '');
      await page.locator('#clipText').blur();
      const from = rec.sent.length;
      await page.keyboard.down(modifier);
      await page.keyboard.press(code);
      await sentSince(from, (l) => l.some((m) => m.code === code && !m.down), 'the copy keys');
      // The page's clock is the context's, which an earlier test stopped:
      // the wait for the remote's copy ends when the clock is moved on.
      await page.clock.runFor(1000);
      const list = await sentSince(from, (l) => l.some((m) => m.type === 'clipboard_request'), 'a clipboard request');
      await page.keyboard.up(modifier);
      assert.deepEqual(list, [...keysSent, { type: 'clipboard_request', selection: 'clipboard' }], `${modifier}+${letter}`);
      await waitFor(
        async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'remote text 1',
        'the remote text in the browser clipboard',
      );
      assert.equal(await page.inputValue('#clipText'), 'remote text 1');
    }
  });

  it('types the local clipboard on Ctrl+V with Control let go on the remote', async () => {
    await page.evaluate(() => navigator.clipboard.writeText('pasted ✓ text'));
    const from = rec.sent.length;
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyV');
    const list = await sentSince(from, (l) => l.some((m) => m.type === 'text') && l.at(-1).type === 'key', 'a text message');
    await page.keyboard.up('Control');
    const ctrl = (down) => ({ type: 'key', key: 'Control', code: 'ControlLeft', down, repeat: false, ctrl: down, alt: false, shift: false, meta: false });
    assert.deepEqual(list, [ctrl(true), ctrl(false), { type: 'text', text: 'pasted ✓ text' }, ctrl(true)]);
  });

  it('changes quality in place and reconnects with a fresh hello on a mode change', async () => {
    let from = rec.sent.length;
    await page.selectOption('#qualityInline', '3');
    const list = await sentSince(from, (l) => l.some((m) => m.type === 'quality'), 'a quality message');
    assert.deepEqual(list.find((m) => m.type === 'quality'), { type: 'quality', quality: 3 });
    assert.equal(await page.inputValue('#quality'), '3');
    assert.equal(rec.sockets.length, 1, 'quality needs no reconnect');

    from = rec.sent.length;
    await page.selectOption('#modeInline', '2');
    await waitFor(() => rec.sockets.length === 2, 'a second WebSocket');
    const hello = (await sentSince(from, (l) => l.some((m) => m.type === 'hello'), 'a new hello')).find(
      (m) => m.type === 'hello',
    );
    assert.deepEqual([hello.quality, hello.mode, hello.token], [3, 2, TOKEN]);
    assert.equal(await page.inputValue('#mode'), '2');
    await waitForText(page, '#status', 'live  1280x800  demo  relay');
  });

  it('shows an empty token as such and the server reporting it', async () => {
    const p = await browser.context.newPage();
    const r = recordWebSocket(p);
    await p.goto(`${server.base}/`);
    await waitFor(() => r.sent.length > 0, 'the hello');
    assert.equal(r.sent[0].token, '');
    assert.equal(r.sockets[0].url(), `ws://127.0.0.1:${server.port}/ws`);
    await waitFor(() => p.isVisible('#overlay'), 'the overlay');
    await waitForText(p, '#status', 'disconnected');
    await p.close();
  });

  it('opens a secure WebSocket when the page came over HTTPS', async () => {
    const p = await browser.context.newPage();
    // The page's files come from the real server under an HTTPS address
    // that only exists inside this browser.
    await p.route('https://desk.example.test/**', async (route) => {
      const u = new URL(route.request().url());
      await route.fulfill({ response: await route.fetch({ url: server.base + u.pathname + u.search }) });
    });
    let hello;
    await p.routeWebSocket(/^wss:/, (ws) => ws.onMessage((m) => (hello = { url: ws.url(), msg: JSON.parse(m) })));
    await p.goto('https://desk.example.test/abc/?token=T');
    const { url, msg } = await waitFor(() => hello, 'the hello on a secure WebSocket');
    assert.equal(url, 'wss://desk.example.test/abc/ws');
    assert.deepEqual([msg.type, msg.token], ['hello', 'T']);
    await p.close();
  });

  describe('with the server connection relayed through the test', () => {
    let p;
    let routes;
    let firstFrame;

    before(async () => {
      p = await browser.context.newPage();
      // Counts what the frame pipeline does with each frame.
      await p.addInitScript(() => {
        const counts = { created: 0, revoked: 0, drawn: 0 };
        window.__frames = counts;
        const create = URL.createObjectURL;
        URL.createObjectURL = (b) => (counts.created++, create(b));
        const revoke = URL.revokeObjectURL;
        URL.revokeObjectURL = (u) => (counts.revoked++, revoke(u));
        const draw = CanvasRenderingContext2D.prototype.drawImage;
        CanvasRenderingContext2D.prototype.drawImage = function (...a) {
          counts.drawn++;
          return draw.apply(this, a);
        };
      });
      // Each connection goes on to the real server; its frames are held back
      // so that the test decides what the page gets to draw.
      routes = [];
      await p.routeWebSocket(/\/ws$/, (ws) => {
        const upstream = ws.connectToServer();
        const route = { ws, upstream, frames: [] };
        routes.push(route);
        ws.onMessage((m) => {
          if (typeof m === 'string' && 'regions' in JSON.parse(m)) route.hello = JSON.parse(m);
          upstream.send(m);
        });
        upstream.onMessage((m) => {
          if (typeof m === 'string') ws.send(m);
          else route.frames.push(m);
        });
      });
      // Without region frames: whole frames, drawn the way they always were.
      await p.goto(`${server.base}/?token=${TOKEN}&regions=0`);
      await waitForText(p, '#status', LIVE);
      firstFrame = await waitFor(() => routes[0].frames[0], 'a frame from the server');
    });

    after(async () => {
      await p?.close();
    });

    const counts = () => p.evaluate(() => ({ ...window.__frames }));

    it('skips short frames, wrong magic and undecodable images, then draws a good frame', async () => {
      const { ws } = routes[0];
      const before0 = await counts();
      const wrongMagic = Buffer.from(firstFrame);
      wrongMagic[0] = 0x57;
      ws.send(Buffer.from(firstFrame.subarray(0, 23)));
      ws.send(wrongMagic);
      // The stats message is handled after both frames: a marker.
      ws.send(JSON.stringify({ type: 'stats', fps: 7, kbps: 0, latency_ms: 0, mode: 0 }));
      await waitForText(p, '#stats', 'fps 7  relay');
      assert.deepEqual(await counts(), before0, 'no image made for either frame');
      assert.deepEqual(routes[0].hello, undefined, 'the page did not ask for region frames');

      const garbage = Buffer.concat([firstFrame.subarray(0, 24), Buffer.alloc(firstFrame.readUInt32LE(18), 0x42)]);
      ws.send(garbage);
      await waitFor(async () => (await counts()).revoked > before0.revoked, 'the broken image given up');
      assert.equal((await counts()).drawn, before0.drawn, 'nothing drawn for the broken image');
      assert.equal(await canvasDrawn(p), false);

      ws.send(firstFrame);
      await waitFor(() => canvasDrawn(p), 'the good frame drawn');
      assert.equal((await counts()).drawn, before0.drawn + 1);
    });

    it('labels the connection by the mode in the statistics', async () => {
      const { ws } = routes[0];
      ws.send(JSON.stringify({ type: 'stats', fps: 8, kbps: 0, latency_ms: 0, mode: 1 }));
      await waitForText(p, '#stats', 'fps 8  P2P');
      await waitForText(p, '#status', 'live  1280x800  demo  P2P');
      ws.send(JSON.stringify({ type: 'stats', fps: 8, kbps: 0, latency_ms: 0, mode: 2 }));
      await waitForText(p, '#stats', 'fps 8  relay');
      await waitForText(p, '#status', 'live  1280x800  demo  relay');
    });

    it('shows an error the server reports', async () => {
      routes[0].ws.send(JSON.stringify({ type: 'error', reason: 'hello timeout' }));
      await waitFor(() => p.isVisible('#overlay'), 'the overlay');
      assert.equal(await p.textContent('#overlayTitle'), 'Session error');
      assert.equal(await p.textContent('#overlayMsg'), 'hello timeout');
      await p.click('#reconnect');
      await waitFor(() => routes.length === 2, 'a new connection');
      await waitForText(p, '#status', LIVE);
      assert.equal(await p.isHidden('#overlay'), true);
    });

    it('shows the overlay when the connection closes and reconnects only on request', async () => {
      routes[1].ws.close();
      await waitForText(p, '#status', 'disconnected');
      assert.equal(await p.textContent('#overlayTitle'), 'Disconnected');
      assert.equal(await p.textContent('#overlayMsg'), 'The remote session ended.');
      // Nothing reconnects by itself: after a second's look there is still no
      // new connection.
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(routes.length, 2);

      await p.click('#reconnect');
      await waitFor(() => routes.length === 3, 'a new connection');
      await waitForText(p, '#status', LIVE);
      assert.equal(await p.isHidden('#overlay'), true);
    });
  });
});

describe("viewer at the server's quality", () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer(TOKEN, 5, { args: ['-quality', 'high'] });
    browser = await launch({ viewport: { width: 1280, height: 860 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("starts at the server's preset and keeps the user's pick over reconnects", async () => {
    const p = await browser.context.newPage();
    const rec = recordWebSocket(p);
    await p.goto(`${server.base}/?token=${TOKEN}`);
    await waitForText(p, '#status', LIVE);
    assert.deepEqual([rec.sent[0].quality, rec.sent[0].server_quality], [0, true]);
    const ack = rec.received.find((m) => m.type === 'hello_ack');
    assert.equal(ack.quality, 3);
    assert.deepEqual([await p.inputValue('#quality'), await p.inputValue('#qualityInline')], ['3', '3']);

    await p.selectOption('#qualityInline', '2');
    await p.selectOption('#modeInline', '2');
    await waitFor(() => rec.sockets.length === 2, 'a second WebSocket');
    await waitForText(p, '#status', LIVE);
    const hellos = rec.sent.filter((m) => m.type === 'hello');
    assert.equal(hellos.length, 2);
    assert.equal(hellos[1].quality, 2);
    assert.deepEqual([await p.inputValue('#quality'), await p.inputValue('#qualityInline')], ['2', '2']);
    await p.close();
  });
});
