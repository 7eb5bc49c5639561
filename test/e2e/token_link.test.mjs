// A bare pelora-server (no -token): the link with its made-up token that it
// shows on its console opens the page, and the page opened without a token
// (or with a wrong one) offers a field to enter it. The server runs on a
// pseudo-terminal (script(1)), as on a user's console: it shows the link
// only there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { freePort, launch, recordWebSocket, serverBin, waitFor, waitForText } from './harness.mjs';

const LIVE = /^live {2}1280x800 {2}demo {2}(relay|P2P)$/;

const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

describe('a bare server: its console link and the token field', () => {
  let dataDir;
  let proc;
  let out = '';
  let port;
  let token;
  let browser;

  before(async () => {
    dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-bare-'));
    port = await freePort();
    const argv = [serverBin, '-demo', '-fps', '5', '-tunnel=false', '-listen', `127.0.0.1:${port}`, '-data-dir', dataDir];
    const env = { ...process.env };
    delete env.PELORA_TOKEN;
    proc = spawn('script', ['-qfec', 'exec ' + argv.map(quote).join(' '), '/dev/null'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env,
    });
    proc.stdout.setEncoding('utf8').on('data', (c) => (out += c));
    // The line after the link: everything of the start is out by then.
    await waitFor(() => out.includes('tunnel disabled;'), 'the start lines', 20000);
    token = fs.readFileSync(path.join(dataDir, 'auth_token'), 'utf8').trim();
    browser = await launch({ viewport: { width: 1280, height: 860 } });
  });

  after(async () => {
    await browser?.close();
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  it('shows the local link with the token once, and it opens the page', async () => {
    const links = [...out.matchAll(/open in browser: (\S+)/g)].map((m) => m[1]);
    assert.deepEqual(links, [`http://127.0.0.1:${port}/?token=${token}`]);
    assert.match(token, /^[0-9a-f]{32}$/);
    const p = await browser.context.newPage();
    await p.goto(links[0]);
    await waitForText(p, '#status', LIVE);
    await p.close();
  });

  it('offers a token field where the token is refused, and connects with the one entered', async () => {
    const p = await browser.context.newPage();
    const rec = recordWebSocket(p);
    await p.goto(`http://127.0.0.1:${port}/`);
    await waitFor(() => p.isVisible('#tokenForm'), 'the token field');
    assert.equal(await p.textContent('#overlayMsg'), 'invalid token');

    // A wrong one is refused again, with the field again.
    await p.fill('#tokenInput', 'wrong');
    await p.press('#tokenInput', 'Enter');
    await waitFor(() => rec.sockets.length === 2, 'a second connection');
    await waitFor(() => p.isVisible('#tokenForm'), 'the token field again');
    assert.equal(rec.sent.filter((m) => m.type === 'hello')[1].token, 'wrong');
    assert.ok(!rec.sent.some((m) => m.type === 'key'), 'typing in the field sends no key');

    await p.fill('#tokenInput', token);
    await p.click('#tokenForm button');
    await waitForText(p, '#status', LIVE);
    assert.equal(await p.isHidden('#overlay'), true);
    assert.equal(new URL(p.url()).searchParams.get('token'), token);

    // The address keeps it: a reload connects at once.
    await p.reload();
    await waitForText(p, '#status', LIVE);
    await p.close();
  });
});
