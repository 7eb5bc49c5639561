// The viewer page through the tunnel on its WebSocket: a real demo
// pelora-server behind kavio-client, kavio-relay on loopback, Chromium
// resolving the relay's names to loopback. The server is not told this
// relay's names (as with a tunnel started by hand), so the page does not
// take them for the tunnel domain and opens a WebSocket, which the relay
// carries as a stream of the tunnel to the server's /ws. Closing the page
// must end the server's session, or a viewer who left would keep a desktop
// session running behind the tunnel.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  canvasDrawn,
  launch,
  recordPolls,
  startKavioClient,
  startRelay,
  startServer,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-tunnel-ws-token';
const DOMAIN = 'kavio.test';
const LIVE = /^live {2}1280x800 {2}demo {2}(relay|P2P)$/;

describe('WebSocket viewer through the tunnel', () => {
  let relay;
  let server;
  let browser;
  const clients = [];

  before(async () => {
    relay = await startRelay(DOMAIN);
    // The harness's own tunnel domain, not the relay's.
    server = await startServer(TOKEN, 5);
    browser = await launch({ viewport: { width: 1280, height: 860 } }, [
      `--host-resolver-rules=MAP ${DOMAIN} 127.0.0.1, MAP *.${DOMAIN} 127.0.0.1`,
    ]);
  });

  after(async () => {
    await browser?.close();
    for (const c of clients) await c.stop();
    await server?.stop();
    await relay?.stop();
  });

  const sessionEnds = () => server.log().split('\n').filter((l) => l.includes('session end: ')).length;

  // The two ways the relay finds a tunnel for a visitor: the free tunnel's
  // path code, a registered subdomain's Host.
  const cases = [
    {
      name: 'a free tunnel under its path code',
      args: async () => [],
      page: (c) => ({ host: DOMAIN, prefix: `/${c.code}` }),
    },
    {
      name: 'a registered subdomain',
      args: async () => ['-k', await relay.registerSubdomain('desk')],
      page: () => ({ host: `desk.${DOMAIN}`, prefix: '' }),
    },
  ];

  for (const tc of cases) {
    it(`draws frames from ${tc.name} and ends the session with the page`, async () => {
      const client = await startKavioClient([...(await tc.args()), '-p', String(server.port), '-s', relay.address]);
      clients.push(client);
      const { host, prefix } = tc.page(client);
      const origin = `${host}:${relay.port}`;

      const page = await browser.context.newPage();
      const polls = recordPolls(page);
      const seen = { sockets: [], frames: 0, clips: [], failures: [] };
      page.on('websocket', (ws) => {
        seen.sockets.push(ws.url());
        ws.on('framereceived', ({ payload }) => {
          if (typeof payload !== 'string') {
            seen.frames++;
            return;
          }
          const m = JSON.parse(payload);
          if (m.type === 'clipboard') seen.clips.push(m.text);
        });
      });
      page.on('requestfailed', (req) => seen.failures.push(`${req.failure()?.errorText} ${req.url()}`));
      const ends = sessionEnds();
      let closed = false;
      try {
        const doc = await page.goto(`http://${origin}${prefix}/?token=${encodeURIComponent(TOKEN)}`);
        assert.equal(doc.status(), 200);
        await waitForText(page, '#status', LIVE, 30000);
        await waitFor(() => canvasDrawn(page), 'a frame drawn');
        await waitFor(() => seen.frames >= 3, 'frames on the WebSocket');
        assert.deepEqual(seen.sockets, [`ws://${origin}${prefix}/ws`]);
        assert.equal(polls.polls.length, 0, 'no long polling');

        // Input crosses too: the server reads the clipboard text back from
        // its desktop and sends it on the same WebSocket.
        const text = `through the relay's ${tc.name}`;
        await page.fill('#clipText', text);
        await page.click('#clipSend');
        await waitFor(() => seen.clips.includes(text), `the server's clipboard to read "${text}"`);
        assert.deepEqual(seen.failures, []);

        const open = [...relay.log().matchAll(/WebSocket stream (\d+) of tunnel \S+ open/g)].pop();
        assert.ok(open, `the relay carried the WebSocket; its log:\n${relay.log().slice(-2000)}`);
        assert.equal(sessionEnds(), ends, 'the session runs while the page is open');

        await page.close();
        closed = true;
        // The server pings a silent viewer only after 45 s: an end within
        // this limit comes from the page's close crossing the tunnel.
        await waitFor(() => sessionEnds() === ends + 1, "the server's session to end", 20000);
        const left = new RegExp(`WebSocket stream ${open[1]} of tunnel \\S+: the visitor ended it`);
        await waitFor(() => left.test(relay.log()), "the relay's stream to end");
      } finally {
        if (!closed) await page.close();
      }
    });
  }
});
