// What both browser suites share: the programs they start (each ended by
// its own PID), Chromium with a watched page, and waits on what the page
// shows. Not a test file itself: `node --test` runs only *.test.js here.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
// Without the networking switches Chromium keeps trying to reach its own
// services, which a closed network refuses many times over.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };
// An upper bound for anything awaited, not an expected duration: the slowest
// wait is the page's accept poll, which runs every 8 seconds.
const LIMIT_MS = 90_000;
const TEST_POW = '2';

const DEMO_BIN = process.env.HYLDREX_DEMO_BIN ? path.resolve(process.env.HYLDREX_DEMO_BIN) : '';
const SHOTS = process.env.HYLDREX_BROWSER_SHOTS
  ? path.resolve(process.env.HYLDREX_BROWSER_SHOTS)
  : path.join(path.dirname(DEMO_BIN || '.'), 'browser-shots');

// ---- processes: each is ended by its own PID, also when the test fails ----

const running = new Set();

class Proc {
  constructor(label, args, cwd, env) {
    this.label = label;
    this.out = '';
    this.err = '';
    this.exitCode = undefined;
    this.child = spawn(DEMO_BIN, args, { cwd, env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    running.add(this);
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code === null ? signal : code;
        running.delete(this);
        resolve(this.exitCode);
      });
      this.child.on('error', (e) => {
        this.err += String(e);
        this.exitCode = 'spawn failed';
        running.delete(this);
        resolve(this.exitCode);
      });
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.child.stdin.on('error', () => { /* the process is gone; its exit is reported elsewhere */ });
  }

  describe() {
    return `${this.label} (pid ${this.pid}, exit ${this.exitCode})\n--- stdout:\n${this.out}\n--- stderr:\n${this.err}`;
  }

  // Waits until the standard output holds `text`; fails at once if the process ends first.
  async waitForOut(text) {
    const deadline = Date.now() + LIMIT_MS;
    while (!this.out.includes(text)) {
      if (this.exitCode !== undefined) throw new Error(`ended before printing ${JSON.stringify(text)}: ${this.describe()}`);
      if (Date.now() > deadline) throw new Error(`never printed ${JSON.stringify(text)}: ${this.describe()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async waitExit() {
    const timer = setTimeout(() => this.stop(), LIMIT_MS);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }

  write(text) { this.child.stdin.write(text); }

  async stop() {
    if (this.exitCode !== undefined) return;
    try { process.kill(this.pid, 'SIGTERM'); } catch (e) { return; }
    const timer = setTimeout(() => { try { process.kill(this.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}

// A test runner that dies still takes its programs with it.
process.on('exit', () => {
  for (const p of running) { try { process.kill(p.pid, 'SIGKILL'); } catch (e) { /* gone */ } }
});

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The environment of every program here: the test relay's low proof of work,
// no access key, the default profile of its own directory, strict mode off,
// and no desktop browser started by `gui`.
function programEnv(extra) {
  const env = { ...process.env, HYLDREX_RELAY_POW: TEST_POW, HYLDREX_NO_BROWSER: '1', ...extra };
  for (const k of ['HYLDREX_PROFILE', 'HYLDREX_STRICT', 'HYLDREX_RELAY_KEY', 'HYLDREX_RELAY']) {
    if (!(k in extra)) delete env[k];
  }
  return env;
}

// The address a `gui` server printed for `addr`, with its token.
function printedAddress(out, addr) {
  const m = out.match(new RegExp('http://' + addr.replace(/\./g, '\\.') + '/\\?token=[0-9a-f]{64}'));
  assert.ok(m, 'no address with a token in: ' + out);
  return m[0];
}

// ---- page helpers ----

async function waitFor(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { timeout: LIMIT_MS, polling: 100 });
  } catch (e) {
    const seen = await page.evaluate(() => ({
      view: [...document.querySelectorAll('.view.on')].map((v) => v.id).join(','),
      toast: document.getElementById('toast').textContent,
      thread: [...document.querySelectorAll('#thread > *')].map((n) => `[${n.className}] ${n.textContent}`),
      sheet: [...document.querySelectorAll('.sheet.on')].map((n) => n.id).join(','),
      list: document.getElementById('contactList').textContent,
      invite: document.getElementById('inviteStatus').textContent,
      paste: document.getElementById('pasteStatus').textContent,
    })).catch(() => 'page unavailable');
    throw new Error(`${what}: not seen (${e.message.split('\n')[0]}); page shows ${JSON.stringify(seen, null, 1)}`);
  }
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (page, sel, want) =>
  waitFor(page, `${sel} reading ${JSON.stringify(want)}`,
    ([s, w]) => { const e = document.querySelector(s); return e !== null && e.textContent === w; }, [sel, want]);
const waitView = (page, id) =>
  waitFor(page, `view ${id}`, (v) => document.getElementById(v).classList.contains('on'), id);
const waitToast = (page, want) =>
  waitFor(page, `toast ${JSON.stringify(want)}`,
    (w) => { const t = document.getElementById('toast'); return t.classList.contains('on') && t.textContent === w; }, want);
const toastGone = (page) =>
  waitFor(page, 'the toast gone', () => !document.getElementById('toast').classList.contains('on'));
const waitNote = (page, want) =>
  waitFor(page, `note ${JSON.stringify(want)}`,
    (w) => [...document.querySelectorAll('#thread .note')].some((n) => n.textContent === w), want);
const waitBubble = (page, cls, want) =>
  waitFor(page, `${cls} bubble ${JSON.stringify(want)}`,
    ([c, w]) => [...document.querySelectorAll('#thread .bubble.' + c + ' .text')].some((n) => n.textContent === w), [cls, want]);
const bubbles = (page) => page.$$eval('#thread .bubble', (bs) => bs.map((b) =>
  (b.classList.contains('own') ? 'you: ' : 'peer: ') + b.querySelector('.text').textContent));

// Saves the page at both widths. `prepare` runs before each capture, for what
// does not last (a toast).
async function shoot(page, name, prepare) {
  for (const [label, size] of [['phone', PHONE], ['desktop', DESKTOP]]) {
    await page.setViewportSize(size);
    if (prepare) await prepare();
    await page.screenshot({ path: path.join(SHOTS, `${name}-${label}.png`), animations: 'disabled' });
  }
  await page.setViewportSize(PHONE);
}

// ---- Chromium ----

// Checks what the suites need, then starts Chromium with its profile in
// `userDir` and the clipboard allowed.
async function launchChromium(userDir) {
  assert.ok(DEMO_BIN && fs.existsSync(DEMO_BIN),
    `HYLDREX_DEMO_BIN must name the built hyldrex-demo (got ${JSON.stringify(DEMO_BIN)})`);
  assert.ok(fs.existsSync(CHROMIUM),
    `${CHROMIUM} is missing: install Debian's chromium (scripts/install-deps --browser)`);
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    throw new Error(`playwright-core is not installed: run npm ci in tests/browser (scripts/install-deps --browser): ${e.message}`);
  }
  fs.mkdirSync(SHOTS, { recursive: true });
  return chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: PHONE,
    permissions: ['clipboard-read', 'clipboard-write'], timeout: LIMIT_MS,
  });
}

// A new page whose script errors and dialogs are noted in `problems` under `who`.
async function watchedPage(context, who, problems) {
  const page = await context.newPage();
  page.setDefaultTimeout(LIMIT_MS);
  page.on('pageerror', (e) => problems.push(`${who}: script error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`${who}: dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  return page;
}

module.exports = {
  CHROMIUM, PHONE, DESKTOP, LIMIT_MS, TEST_POW, DEMO_BIN, SHOTS,
  running, Proc, freePort, programEnv, printedAddress, launchChromium, watchedPage,
  waitFor, text, waitText, waitView, waitToast, toastGone, waitNote, waitBubble, bubbles, shoot,
};
