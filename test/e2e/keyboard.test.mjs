// The physical keyboard and the clipboard keys of the desktop page, checked
// on a real X display: what X applications receive when the user pastes,
// copies, types composed text or presses a key of another layout. A small
// Tk window records every key press it gets (the character and the modifier
// state), a Tk entry holds a selection to copy, and a terminal runs a
// program to interrupt.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launch, recordWebSocket, startServer, startXvfb, waitFor, waitForText } from './harness.mjs';

const TOKEN = 'e2e-keyboard-token';
const W = 800;
const H = 600;
const CONTROL_MASK = 4;

// "record": a text widget with the focus that prints each press as
// "key KEYSYM STATE CODEPOINTS..."; "field": an entry whose text is all
// selected, with the focus, so that its copy key copies it.
const TK_SCRIPT = `
fconfigure stdout -buffering line -encoding utf-8
wm geometry . ${W}x${H}+0+0
proc rec {a s k} {
  set codes {}
  foreach ch [split $a ""] { lappend codes [scan $ch %c] }
  puts "key $k $s $codes"
}
if {[lindex $argv 0] eq "field"} {
  entry .e -width 40
  pack .e
  .e insert 0 "remote field text \\u2713"
  .e selection range 0 end
  update
  focus -force .e
} else {
  text .t
  pack .t
  bind .t <KeyPress> {rec %A %s %K; break}
  update
  focus -force .t
}
update
puts ready
`;

describe('keyboard and clipboard keys on a real X display', () => {
  let xvfb;
  let server;
  let browser;
  let page;
  let rec;
  let tmp;
  const children = [];

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pelora-e2e-keys-'));
    fs.writeFileSync(path.join(tmp, 'rec.tcl'), TK_SCRIPT);
    xvfb = await startXvfb(W, H);
    server = await startServer(TOKEN, 10, { display: xvfb.display });
    browser = await launch({ viewport: { width: 1000, height: 760 } });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    page = await browser.context.newPage();
    rec = recordWebSocket(page);
    await page.goto(`${server.base}/?token=${TOKEN}`);
    await waitForText(page, '#status', /^live/);
  });

  after(async () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await browser?.close();
    await server?.stop();
    await xvfb?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  // Starts an X program; lines collects its output lines.
  function startX(argv) {
    const p = spawn(argv[0], argv.slice(1), {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, DISPLAY: xvfb.display },
    });
    children.push(p);
    const app = { proc: p, lines: [], exited: false };
    let part = '';
    p.stdout.setEncoding('utf8');
    p.stdout.on('data', (chunk) => {
      part += chunk;
      const all = part.split('\n');
      part = all.pop();
      app.lines.push(...all);
    });
    p.on('exit', () => (app.exited = true));
    return app;
  }

  async function stopX(app) {
    if (app.exited) return;
    const gone = new Promise((r) => app.proc.once('exit', r));
    app.proc.kill('SIGTERM');
    await gone;
  }

  // Runs body with a Tk window of the mode, closed after.
  async function withTk(mode, body) {
    const app = startX(['wish', path.join(tmp, 'rec.tcl'), mode]);
    try {
      await waitFor(() => app.lines.includes('ready'), `the Tk ${mode} window`);
      await body(app);
    } finally {
      await stopX(app);
    }
  }

  async function ctrlPress(code) {
    await page.keyboard.down('Control');
    await page.keyboard.press(code);
    await page.keyboard.up('Control');
  }

  // The presses a recording window got: [keysym, state, text].
  function presses(app) {
    return app.lines
      .filter((l) => l.startsWith('key '))
      .map((l) => {
        const [, keysym, state, ...codes] = l.split(' ').filter((f) => f !== '');
        return [keysym, Number(state), String.fromCodePoint(...codes.map(Number))];
      });
  }

  // What the presses typed, Return as a newline; waits until it is `want` long.
  async function typed(app, want) {
    return waitFor(() => {
      const text = presses(app)
        .filter(([keysym]) => !/^(Control|Shift|Alt|Meta|Super|ISO_Level3)/.test(keysym))
        .map(([keysym, , t]) => (keysym === 'Return' ? '\n' : t))
        .join('');
      return Array.from(text).length >= Array.from(want).length ? text : false;
    }, `${JSON.stringify(want)} typed`);
  }

  it('pastes a multi-line text as typed text, with no modifier held', async () => {
    await withTk('record', async (app) => {
      const text = 'first line ab\nsecond: ü ✓ {x}\n';
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await ctrlPress('KeyV');
      assert.equal(await typed(app, text), text);
      const withCtrl = presses(app).filter(([k, state]) => !k.startsWith('Control') && state & CONTROL_MASK);
      assert.deepEqual(withCtrl, [], 'no key of the text arrived with Control held');
      const control = presses(app).filter(([k, , t]) => k !== 'Return' && /[\x00-\x1f\x7f]/.test(t));
      assert.deepEqual(control, [], 'no control character');
    });
  });

  it('types composed text and keys of another layout as their characters', async () => {
    await withTk('record', async (app) => {
      const cdp = await page.context().newCDPSession(page);
      const key = async (k, code, text) => {
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, code, text });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, code });
      };
      // A German keyboard's ü sits where a US one has [; a dead accent and
      // e give é; AltGr reads as no Ctrl or Alt on Linux browsers.
      await key('ü', 'BracketLeft', 'ü');
      await key('Dead', 'Equal', '');
      await key('é', 'KeyE', 'é');
      await key('@', 'KeyQ', '@');
      // A plain key still goes by its position.
      await key('z', 'KeyZ', 'z');
      await page.evaluate(() =>
        document.body.dispatchEvent(new CompositionEvent('compositionend', { data: '中文', bubbles: true })),
      );
      await cdp.detach();
      assert.equal(await typed(app, 'üé@z中文'), 'üé@z中文');
      const sent = rec.sent.filter((m) => m.type === 'key' && ['Equal', 'BracketLeft', 'KeyE'].includes(m.code));
      assert.deepEqual(sent, [], 'no positional key for the layout keys or the dead key');
    });
  });

  it('copies a selection made in a remote text field with Ctrl+C', async () => {
    await withTk('field', async () => {
      await page.evaluate(() => navigator.clipboard.writeText('local before'));
      await ctrlPress('KeyC');
      const want = 'remote field text ✓';
      await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === want, 'the copy in the browser');
      const x = spawnSync('xclip', ['-o', '-selection', 'clipboard'], {
        env: { ...process.env, DISPLAY: xvfb.display },
        encoding: 'utf8',
        timeout: 5000,
      });
      assert.equal(x.stdout, want, 'the remote clipboard holds the field text');
    });
  });

  it('interrupts a program in a terminal with Ctrl+C', async () => {
    const started = path.join(tmp, 'started');
    const term = startX(['xterm', '-geometry', '80x24+0+0', '-e', 'sh', '-c', `touch '${started}'; exec sleep 60`]);
    try {
      await waitFor(() => fs.existsSync(started), 'the program in the terminal');
      await waitFor(() => {
        const r = spawnSync('xdotool', ['search', '--class', 'xterm', 'windowfocus', '--sync'], {
          env: { ...process.env, DISPLAY: xvfb.display },
          timeout: 5000,
        });
        return r.status === 0;
      }, 'the terminal focused');
      await ctrlPress('KeyC');
      // The terminal ends with its program, long before the sleep would.
      await waitFor(() => term.exited, 'the terminal to end with its program', 10000);
    } finally {
      await stopX(term);
    }
  });
});
