// Shared fixture of the browser tests: the real pelmora-demo in a temporary state
// directory on a shell port the system chooses, Debian's chromium driven by
// playwright-core, and a failure record (screenshot and console log) per test.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { before, after } from 'node:test';

const require = createRequire(import.meta.url);
export const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const artifacts = join(root, 'build', 'e2e');
export const screenshots = join(artifacts, 'screenshots');
const chromiumPath = process.env.PELMORA_CHROMIUM || '/usr/bin/chromium';
const demoPath = process.env.PELMORA_DEMO || join(root, 'build', 'default', 'tools', 'demo', 'pelmora-demo');

// Starts a demo core and waits for its shell line and its phone lines: two tailnet
// phones, then either the two local-network phones (as root) or a note that they are
// left out. `lan` says which; each phone's "verification" is the code it shows.
// `args` are further flags of the demo. Unless they name a release site, update checks
// go to a loopback port where nothing listens, so that no test reaches outside.
export async function startDemo(args = []) {
  if (!existsSync(demoPath)) throw new Error(demoPath + ' is missing: build the pelmora-demo target first');
  const dir = mkdtempSync(join(tmpdir(), 'pelmora-e2e-'));
  const site = args.includes('-release-site') ? [] : ['-release-site', 'https://127.0.0.1:1/'];
  const flags = ['-dir', join(dir, 'state'), '-phones', join(dir, 'phones'), '-shell-port', '0', ...site, ...args];
  const child = spawn(demoPath, flags, {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = createInterface({ input: child.stdout });
  const phones = [];
  let shell = null;
  let note = '';
  await new Promise((resolve, reject) => {
    const fail = (why) => reject(new Error('pelmora-demo ' + why + (stderr ? ': ' + stderr.trim() : '')));
    child.once('exit', (code) => fail('ended with ' + code));
    child.once('error', (err) => fail(err.message));
    lines.on('line', (line) => {
      const message = JSON.parse(line);
      if (message.type === 'error') fail('failed: ' + message.message);
      if (message.type === 'shell') shell = message.url;
      if (message.type === 'note') note = message.message;
      if (message.type === 'phone') {
        const shows = /shows ([0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4})/.exec(message.pair || '');
        phones.push({ ...message, verification: shows ? shows[1] : '' });
      }
      if (message.type === 'ready' && shell) resolve();
    });
  });
  const url = new URL(shell);
  const key = new URLSearchParams(url.hash.slice(1)).get('k');
  const origin = url.origin;
  const call = async (path, body) => {
    const response = await fetch(origin + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Key': key, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(path + ': ' + response.status + ' ' + (await response.text()));
    return response.status === 204 ? null : response.json();
  };
  // Trusts a phone the way the page does: the key it presents becomes its pin.
  const trust = async (phone) => {
    const answer = await call('/api/connect', { ip: phone.ip, name: phone.name, retry: false });
    if (!answer.needsTrust) throw new Error(phone.ip + ' is trusted already');
    await call('/api/pin/reset', { ip: phone.ip, newPin: answer.pin });
    return answer.pin;
  };
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  const phone = (name) => {
    const found = phones.find((p) => p.name === name);
    if (!found) throw new Error('the demo has no phone ' + name);
    return found;
  };
  const lan = phones.some((p) => (p.route || '').includes('local network'));
  return { shell, origin, key, phones, phone, lan, note, call, trust, stop, stateDir: join(dir, 'state') };
}

// The browser, or a reason why none can start here; `args` go to chromium as given.
export async function launchBrowser(args = []) {
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (err) {
    return { skip: 'playwright-core is not installed (run scripts/setup.sh)' };
  }
  if (!existsSync(chromiumPath)) return { skip: chromiumPath + ' is missing (run scripts/setup.sh)' };
  try {
    const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', ...args] });
    return { browser };
  } catch (err) {
    return { skip: 'chromium cannot start here: ' + String(err.message).split('\n')[0] };
  }
}

// The browser of a test file: launched before its tests and closed after them. `skip`
// says why there is none.
export function suiteBrowser() {
  const suite = { browser: null, skip: '' };
  before(async () => {
    const launched = await launchBrowser();
    if (launched.skip) {
      suite.skip = launched.skip;
      console.log('# browser tests skipped: ' + suite.skip);
    }
    suite.browser = launched.browser || null;
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
  });
  return suite;
}

// A page that keeps its console lines; `guard` records a failing test's screenshot and
// console log under build/e2e/failures before the failure goes on.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    locale: options.locale || 'en-US',
    reducedMotion: 'reduce',
  });
  if (options.init) await context.addInitScript(options.init);
  const page = await context.newPage();
  const log = [];
  page.on('console', (m) => log.push(m.type() + ': ' + m.text()));
  page.on('pageerror', (e) => log.push('pageerror: ' + e.message));
  page.on('dialog', (d) => {
    log.push('dialog: ' + d.message());
    if (options.onDialog) options.onDialog(d);
    else d.dismiss();
  });
  const guard = async (name, body) => {
    try {
      await body();
    } catch (err) {
      const dir = join(artifacts, 'failures');
      mkdirSync(dir, { recursive: true });
      const base = join(dir, name.replace(/[^a-z0-9]+/gi, '-'));
      await page.screenshot({ path: base + '.png', fullPage: true }).catch(() => {});
      writeFileSync(base + '.log', log.join('\n') + '\n');
      throw err;
    }
  };
  return { context, page, log, guard, close: () => context.close() };
}

export async function shoot(page, name) {
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, name + '.png') });
}

export const narrow = { width: 390, height: 844 };
