// The whole system as one: kavio-relay (an agent made by its admin command,
// a TLS entry with a certificate from a throwaway CA), pelora-server with
// the agent token on an X display, and the kavio-client it starts itself.
// Chromium opens the link the server prints, over TLS, with the relay's
// names mapped to loopback.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  TUNNEL_DOMAIN,
  canvasDrawn,
  clientPoint,
  freePort,
  launch,
  makeTestCerts,
  recordPolls,
  screenshot,
  startRelay,
  startServer,
  startXvfb,
  waitFor,
  waitForText,
} from './harness.mjs';

const TOKEN = 'e2e-public-token';
const LIVE = /^live {2}1280x800 {2}x11 {2}(relay|P2P)$/;

// The TLS entry on 443 when loopback has it free, so the printed link opens
// as it stands; else a free port put into the link.
async function tlsPort() {
  const free = await new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(443, '127.0.0.1', () => s.close(() => resolve(true)));
  });
  return free ? 443 : freePort();
}

// The server's log lines, waited for.
async function logLine(server, re, what) {
  return waitFor(() => re.exec(server.log()), what, 60000);
}

describe('pelora-server with its own tunnel', () => {
  let dir;
  let certs;
  let port;
  let relay;
  let xvfb;
  let browser;
  const servers = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-public-'));
    certs = makeTestCerts(dir);
    port = await tlsPort();
    relay = await startRelay(TUNNEL_DOMAIN, { tls: { port, cert: certs.cert, key: certs.key } });
    xvfb = await startXvfb(1280, 800);
    browser = await launch({ viewport: { width: 1280, height: 860 } }, [
      `--host-resolver-rules=MAP ${TUNNEL_DOMAIN} 127.0.0.1, MAP *.${TUNNEL_DOMAIN} 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${certs.spki}`,
    ]);
  });

  after(async () => {
    await browser?.close();
    for (const s of servers) await s.stop();
    await relay?.stop();
    await xvfb?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // A server whose tunnel client talks to the relay on loopback: control
  // and management API over plain HTTP, visitors over the TLS entry.
  async function server(args, dataDir) {
    const s = await startServer(TOKEN, 10, {
      display: xvfb.display,
      tunnel: true,
      args,
      dataDir,
      env: {
        KAVIO_SERVER: relay.address,
        KAVIO_API_BASE: `http://${relay.address}`,
        KAVIO_DOMAIN_BASE: TUNNEL_DOMAIN,
        KAVIO_FREE_HOST: `${TUNNEL_DOMAIN}:${port}`,
        HOME: dir,
      },
    });
    servers.push(s);
    const demo = /\[pelora\] no native desktop \(.*\)/.exec(s.log());
    assert.equal(demo, null, `the server is on the X display, but says: ${demo?.[0]}`);
    return s;
  }

  function reachable(link) {
    const u = new URL(link);
    if (port !== 443) u.port = String(port);
    return u.toString();
  }

  // Opens the link and checks what a visitor must get: the page over TLS,
  // long polling (the tunnel's domain), frames, the public address in the
  // hello answer, and a click that moves the real pointer.
  async function visit(link, publicURL) {
    const page = await browser.context.newPage();
    const rec = recordPolls(page);
    const said = [];
    page.on('console', (m) => said.push(m.text()));
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    try {
      const doc = await page.goto(reachable(link));
      assert.equal(doc.status(), 200);
      assert.equal(new URL(page.url()).protocol, 'https:');
      await waitForText(page, '#status', LIVE, 30000);
      await waitFor(() => canvasDrawn(page), 'a frame drawn');
      await waitFor(() => said.includes(`Pelora public URL: ${publicURL}`), 'hello_ack.relay_url in the page');
      assert.deepEqual(sockets, [], 'long polling on the tunnel domain');
      assert.ok(rec.polls.length > 0);

      const p = await clientPoint(page, 321, 234);
      await page.mouse.click(p.x, p.y);
      let where = '';
      await waitFor(() => {
        where = execFileSync('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: xvfb.display } }).toString();
        if (where.startsWith(`x:${p.dx} y:${p.dy} `)) return true;
        throw new Error(`xdotool says ${where.trim()}; inputs ${JSON.stringify(rec.inputs)}`);
      }, `the X pointer at ${p.dx},${p.dy}`);
    } catch (err) {
      await screenshot(page, 'server-tunnel-visit.png').catch(() => {});
      throw err;
    } finally {
      await page.close();
    }
  }

  it('registers a subdomain, prints a link that opens, and keeps the name on restart', async () => {
    const dataDir = fs.mkdtempSync(path.join(dir, 'data-'));
    const first = await server(['-kavio-agent-token', relay.agentToken], dataDir);
    const ready = await logLine(first, /\[pelora\] subdomain ready: (pelora-[a-z0-9-]+)\.pelora-e2e\.test \(id=sd_[0-9a-f]+\)/, 'subdomain ready');
    const name = ready[1];
    const publicURL = `https://${name}.${TUNNEL_DOMAIN}`;
    await logLine(first, new RegExp(`\\[kavio\\] tunnel: public url = ${publicURL.replaceAll('.', '\\.')}\\n`), 'the public url');
    const link = (await logLine(first, /\d open in browser: (\S+)\n/, 'the link'))[1];
    assert.equal(link, `${publicURL}?token=${TOKEN}`);
    await visit(link, publicURL);
    await first.stop();

    const again = await server(['-kavio-agent-token', relay.agentToken], dataDir);
    await logLine(again, new RegExp(`\\[pelora\\] reusing saved subdomain: ${name} \\(registered `), 'the saved name');
    const link2 = (await logLine(again, /\d open in browser: (\S+)\n/, 'the link'))[1];
    assert.equal(link2, link);
    await visit(link2, publicURL);
  });

  it('starts a free tunnel without any key', async () => {
    const s = await server([]);
    await logLine(s, /\[pelora\] no kavio key configured — starting free proxy-address mode/, 'the free-mode notice');
    const url = (await logLine(s, /\[kavio\] tunnel: public url = (\S+)\n/, 'the public url'))[1];
    assert.match(url, new RegExp(`^https://${TUNNEL_DOMAIN}:${port}/[A-Za-z0-9_-]+$`));
    const link = (await logLine(s, /\d open in browser: (\S+)\n/, 'the link'))[1];
    assert.equal(link, `${url}?token=${TOKEN}`);
    await visit(link, url);
  });
});
