// The shell page's pure parts and its dictionaries, under node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);
const shellDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'core', 'shell');
const shell = require(join(shellDir, 'shell.js'));
const html = readFileSync(join(shellDir, 'index.html'), 'utf8');
const script = readFileSync(join(shellDir, 'shell.js'), 'utf8');
const { TEXTS } = shell;
const en = TEXTS.en;
const zh = TEXTS['zh-CN'];

test('both dictionaries hold the same keys, each of the same kind', () => {
  assert.deepEqual(Object.keys(zh).sort(), Object.keys(en).sort());
  assert.equal(Object.keys(en).length, 226);
  for (const key of Object.keys(en)) {
    assert.equal(typeof zh[key], typeof en[key], key);
    if (typeof en[key] === 'string') {
      assert.ok(en[key].length > 0 && zh[key].length > 0, key);
    }
  }
  assert.deepEqual(Object.keys(zh.routes), Object.keys(en.routes));
  assert.equal(en.app, 'Pelmora');
  assert.equal(zh.app, 'Pelmora');
});

test('every key the document marks exists, as a text', () => {
  const marks = [...html.matchAll(/data-t(?:-aria|-title|-placeholder)?="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(marks.length > 100);
  for (const key of marks) {
    assert.equal(typeof en[key], 'string', key);
    assert.equal(typeof zh[key], 'string', key);
  }
  // The fallback texts of the document are the English ones.
  for (const m of html.matchAll(/<(\w+)[^>]*\sdata-t="(\w+)"[^>]*>([^<]*)<\/\1>/g)) {
    const text = m[3].replace(/&amp;/g, '&');
    assert.equal(text, en[m[2]], m[2]);
  }
});

test('the document holds every element the script asks for, and no inline script or style', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const asked = new Set([...script.matchAll(/\$\('([^']+)'\)/g)].map((m) => m[1]));
  for (const id of asked) assert.ok(ids.has(id), id);
  const duplicates = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]).filter((id, i, all) => all.indexOf(id) !== i);
  assert.deepEqual(duplicates, []);
  assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/);
  assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i);
  assert.ok(html.indexOf('src="qr-decoder.js"') < html.indexOf('src="shell.js"'));
  assert.ok(html.indexOf('href="ui.css"') < html.indexOf('href="shell.css"'));
});

test('argument forms of the keys with arguments', () => {
  const cases = [
    [en, 'devicesSummary', { online: 1, total: 1 }, '1 device online'],
    [en, 'devicesSummary', { online: 3, total: 3 }, '3 devices online'],
    [en, 'devicesSummary', { online: 2, total: 3 }, '2 of 3 online'],
    [zh, 'devicesSummary', { online: 3, total: 3 }, '3 台设备在线'],
    [zh, 'devicesSummary', { online: 2, total: 3 }, '2 台在线，共 3 台'],
    [en, 'secPinsCount', { n: 4 }, '4'],
    [zh, 'secPinsCount', { n: 4 }, '4 台'],
    [en, 'attempt', { n: 1 }, ''],
    [en, 'attempt', { n: 2 }, 'Attempt 2'],
    [en, 'updateDownloading', { percent: 40, attempt: 1 }, 'Downloading 40%'],
    [en, 'updateDownloading', { percent: 40, attempt: 2 }, 'Downloading 40% · Attempt 2'],
    [en, 'aboutVersion', { version: '' }, ''],
    [en, 'signedIn', { name: '' }, 'Signed in'],
    [en, 'signedIn', { name: 'Desk' }, 'Signed in · Desk'],
    [en, 'dialFailed', { name: 'Pixel' }, "Can't reach Pixel yet"],
    [en, 'pinFirstTitle', { name: 'Pixel' }, "Verify Pixel's verification code"],
    [en, 'tailStartingHint', { seconds: 12 }, 'Waiting for 12s. Check this device’s internet connection.'],
    [en, 'removeTrustAsk', { name: 'Pixel' }, 'Remove trust for "Pixel"? Next time you\'ll check its verification code again and pair again.'],
  ];
  for (const [dict, key, args, want] of cases) assert.equal(shell.textOf(dict, key, args), want, key + JSON.stringify(args));
});

test('formatPin, pretty, withModel, shortName and originOf', () => {
  const cases = [
    [shell.formatPin('58f63a393606ab89ff05'), '58F6-3A39-3606'],
    [shell.formatPin('58:f6:3a:39:36:06'), '58F6-3A39-3606'],
    [shell.formatPin('58f63a39360'), '–'],
    [shell.formatPin(undefined), '–'],
    [shell.pretty('Pelmora-Pixel-8'), 'Pixel-8'],
    [shell.pretty('my-pelmora-phone'), 'my-pelmora-phone'],
    [shell.withModel(' Pixel ', ' Pixel 8 ', 'en'), 'Pixel (Pixel 8)'],
    [shell.withModel('Pixel', 'Pixel 8', 'zh-CN'), 'Pixel（Pixel 8）'],
    [shell.withModel('My Pixel 8 Pro', 'pixel 8', 'en'), 'My Pixel 8 Pro'],
    [shell.withModel('Pixel', '', 'en'), 'Pixel'],
    [shell.withModel('', 'Pixel 8', 'en'), 'Pixel 8'],
    [shell.shortName('Pixel (Pixel 8)'), 'Pixel'],
    [shell.shortName('Pixel（Pixel 8） '), 'Pixel'],
    [shell.shortName('(Pixel 8)'), '(Pixel 8)'],
    [shell.shortName(' Tab S9 '), 'Tab S9'],
    [shell.originOf('http://127.0.0.1:4000/_pm_auth?code=1'), 'http://127.0.0.1:4000'],
    [shell.originOf('HTTPS://example.com'), 'HTTPS://example.com'],
    [shell.originOf('ftp://example.com/x'), ''],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('only a loopback proxy address on a port from 1024 on counts', () => {
  const cases = [
    ['http://127.0.0.1:41000/_pm_auth?code=ab', { origin: 'http://127.0.0.1:41000', port: 41000 }],
    ['http://127.0.0.1:1024/', { origin: 'http://127.0.0.1:1024', port: 1024 }],
    ['http://127.0.0.1:65535', { origin: 'http://127.0.0.1:65535', port: 65535 }],
    ['http://127.0.0.1:80/_pm_auth', null],
    ['http://127.0.0.1:1023/', null],
    ['http://127.0.0.1:65536/', null],
    ['http://localhost:41000/', null],
    ['https://127.0.0.1:41000/', null],
    ['http://127.0.0.1/', null],
    ['http://127.0.0.1:41000@evil.example/', null],
    ['', null],
  ];
  for (const [url, want] of cases) assert.deepEqual(shell.proxyTarget(url), want, url);
});

test('language resolution and the stored preference', () => {
  assert.equal(shell.normalizeLanguagePref('fr'), '');
  assert.equal(shell.normalizeLanguagePref('zh-CN'), 'zh-CN');
  const cases = [['', 'zh-TW', 'zh-CN'], ['', 'fr-FR', 'en'], ['', '', 'en'], ['en', 'zh-CN', 'en'], ['zh-CN', 'en-US', 'zh-CN']];
  for (const [pref, browser, want] of cases) assert.equal(shell.resolveLanguage(pref, browser), want);
});

test('the revision rule drops older snapshots and applies equal ones again', () => {
  assert.equal(shell.snapshotApplies(5, { revision: 4 }), false);
  assert.equal(shell.snapshotApplies(5, { revision: 5 }), true);
  assert.equal(shell.snapshotApplies(5, { revision: 6 }), true);
  assert.equal(shell.snapshotApplies(-1, { revision: 0 }), true);
});

test('a broken stream clears only the tailnet routes', () => {
  const phones = [
    { ip: 'a', route: 'direct' }, { ip: 'b', route: 'lan' }, { ip: 'c', route: 'accountless' }, { ip: 'd', route: 'derp' }, { ip: 'e' },
  ];
  assert.deepEqual(shell.clearTailnetRoutes(phones).map((p) => p.route), ['', 'lan', 'accountless', '', undefined]);
  assert.equal(phones[0].route, 'direct');
});

test('phoneArt: the reported wallpaper, else a hash of the address', () => {
  assert.equal(shell.phoneArt({ ip: '10.0.0.2' }, { '10.0.0.2': { wallpaper: 'iris' } }), 'iris');
  // hash("a") = 97, 97 % 6 = 1; hash("ab") = 97 * 31 + 98 = 3105, 3105 % 6 = 3.
  assert.equal(shell.phoneArt({ ip: 'a' }, {}), 'obsidian');
  assert.equal(shell.phoneArt({ ip: 'ab' }, { ab: { wallpaper: 'neon' } }), 'iris');
  assert.equal(shell.phoneArt({ ip: '', name: 'a' }, {}), 'obsidian');
  // Long addresses stay within 32 bits.
  assert.ok(shell.WALLPAPERS.includes(shell.phoneArt({ ip: 'fd58:2f32:835b:4ff2:1122:3344:5566:7788' }, {})));
});

test('phoneLabel and phoneStatus', () => {
  const info = { '100.1.1.1': { name: 'Work phone (Pixel 8)', model: 'Pixel 8' } };
  const phone = { ip: '100.1.1.1', name: 'pelmora-pixel', displayName: 'Pixel', model: 'G1' };
  assert.equal(shell.phoneLabel(phone, { trusted: true, model: false, info, lang: 'en' }), 'Work phone');
  assert.equal(shell.phoneLabel(phone, { trusted: true, model: true, info, lang: 'en' }), 'Work phone (Pixel 8)');
  assert.equal(shell.phoneLabel(phone, { trusted: true, model: true, info: {}, lang: 'zh-CN' }), 'Pixel（G1）');
  assert.equal(shell.phoneLabel(phone, { trusted: false, model: true, info, lang: 'en' }), 'pixel');
  assert.equal(shell.phoneLabel({ ip: '10.0.0.9', name: '' }, { trusted: false, model: false, info, lang: 'en' }), '10.0.0.9');

  const cases = [
    [{ checking: true, online: true, route: 'direct' }, 'Refreshing…'],
    [{ online: false, route: 'accountless' }, 'Duvurad (no sign-in)'],
    [{ stored: true, online: true, route: 'lan' }, 'Previously online'],
    [{ online: true, route: 'lan' }, 'Online · Same Wi‑Fi'],
    [{ online: true, route: 'direct' }, 'Online · Via Tailscale · direct'],
    [{ online: true, route: 'peerRelay' }, 'Online · Via Tailscale · relay'],
    [{ online: true, route: '' }, 'Online'],
    [{ online: true, route: 'constructor' }, 'Online'],
    [{ online: false, route: '' }, 'Remote is off or device is offline'],
  ];
  for (const [p, want] of cases) assert.equal(shell.phoneStatus(p, en), want, JSON.stringify(p));
});

test('what a phone page reports is cleaned before it is stored', () => {
  const long = 'x'.repeat(100);
  assert.deepEqual(shell.mergePhoneInfo(undefined, { name: '  Pixel ', model: ' 8 ', wallpaper: 'aurora' }), { name: 'Pixel', model: '8', wallpaper: 'aurora' });
  assert.equal(shell.mergePhoneInfo(undefined, { name: long }).name.length, 80);
  assert.equal(shell.mergePhoneInfo(undefined, { name: '  ', model: 'x' }), null);
  const stored = { name: 'Pixel', model: '8', wallpaper: 'aurora' };
  assert.equal(shell.mergePhoneInfo(stored, { name: 'Pixel', model: '8' }), null);
  assert.deepEqual(shell.mergePhoneInfo(stored, { name: 'Pixel 2', model: '8' }), { name: 'Pixel 2', model: '8', wallpaper: 'aurora' });
  assert.deepEqual(shell.mergePhoneInfo(undefined, { name: 'P', wallpaper: 'neon' }), { name: 'P', model: '', wallpaper: '' });
});

function home(overrides) {
  return shell.composeHome(Object.assign({
    phones: [], pins: new Map(), pinsCache: [], pinsLoaded: true, checking: false, lastPhone: '', info: {}, lang: 'en',
    homeScreen: false, storedTrusted: [],
  }, overrides));
}

test('the home: hero, rows with their summary, discovered phones and the empty stage', () => {
  const a = { ip: '100.1.1.1', name: 'pelmora-a', online: true, route: 'direct' };
  const b = { ip: '100.1.1.2', name: 'pelmora-b', online: true, route: 'derp' };
  const c = { ip: '100.1.1.3', name: 'pelmora-c', online: false, route: '' };
  const stranger = { ip: '100.1.1.4', name: 'pelmora-d', online: true, route: 'direct' };
  const lanStranger = { ip: '192.168.1.9', name: 'pelmora-e', online: true, route: 'lan' };

  const one = home({ phones: [a, stranger, lanStranger], pins: new Map([[a.ip, 'p1']]) });
  assert.equal(one.hero.ip, a.ip);
  assert.equal(one.summary, null);
  assert.deepEqual(one.discovered.map((p) => p.ip), [stranger.ip]);

  const three = home({ phones: [c, b, a], pins: new Map([[c.ip, 'p3'], [b.ip, 'p2'], [a.ip, 'p1']]) });
  assert.equal(three.hero, null);
  assert.deepEqual(three.trusted.map((p) => p.ip), [a.ip, b.ip, c.ip]);
  assert.deepEqual(three.summary, { online: 2, total: 3 });

  // The last phone sorts before others of the same standing.
  const last = home({ phones: [a, b], pins: new Map([[a.ip, 'p1'], [b.ip, 'p2']]), lastPhone: b.ip });
  assert.deepEqual(last.trusted.map((p) => p.ip), [b.ip, a.ip]);

  // A pinned phone the core does not list is a placeholder, offline.
  const missing = home({ phones: [a], pins: new Map([[a.ip, 'p1'], ['100.1.1.8', 'p8']]), pinsCache: [{ ip: '100.1.1.8', pin: 'p8', name: 'pelmora-old' }] });
  assert.deepEqual(missing.trusted[1], { ip: '100.1.1.8', name: 'pelmora-old', online: false, route: '', checking: false });
  assert.deepEqual(missing.summary, { online: 1, total: 2 });
  assert.equal(home({ checking: true, pins: new Map([['x', 'p']]) }).trusted[0].checking, true);
  assert.equal(home({ checking: true, pins: new Map([['x', 'p'], ['y', 'q']]) }).summary, null);

  assert.equal(home({ pinsLoaded: false }).empty, false);
  assert.equal(home({ checking: true }).empty, false);
  assert.equal(home({}).empty, true);
  assert.equal(home({ phones: [lanStranger] }).empty, true);
  assert.equal(home({ phones: [stranger] }).empty, false);
});

test('one phone at two addresses is listed once, by the address that sorts first', () => {
  const tail = { ip: '100.1.1.1', name: 'pelmora-a', online: true, route: 'direct' };
  const lan = { ip: '192.168.1.5', name: 'pelmora-a', online: true, route: 'lan' };
  const pins = new Map([[tail.ip, 'same'], [lan.ip, 'same']]);
  assert.deepEqual(home({ phones: [tail, lan], pins }).trusted.map((p) => p.ip), [lan.ip]);
  const lanOff = Object.assign({}, lan, { online: false });
  assert.deepEqual(home({ phones: [tail, lanOff], pins }).trusted.map((p) => p.ip), [tail.ip]);
});

test('an accountless phone leads the list but never counts as online', () => {
  const acc = { ip: 'fd58:2f32:835b:4ff2::1', name: '', displayName: 'Z', online: true, route: 'accountless' };
  const a = { ip: '100.1.1.1', name: 'pelmora-a', online: true, route: 'direct' };
  const result = home({ phones: [a, acc], pins: new Map([[a.ip, 'p1'], [acc.ip, 'p2']]) });
  assert.deepEqual(result.trusted.map((p) => p.ip), [acc.ip, a.ip]);
  assert.deepEqual(result.summary, { online: 1, total: 2 });
});

test('the dialing overlay and its attempts', () => {
  const dialing = shell.dialContent('dialing', 2, 'Pixel (8)', 'direct', en);
  assert.deepEqual(dialing, { title: 'Connecting to Pixel (8)', detail: 'Attempt 2', why: null });
  const failed = shell.dialContent('failed', 4, 'Pixel', 'direct', en);
  assert.equal(failed.title, "Can't reach Pixel yet");
  assert.equal(failed.detail, 'Retrying automatically · Attempt 4');
  const whys = ['', 'lan', 'accountless'].map((route) => shell.dialContent('failed', 1, 'P', route, en));
  assert.deepEqual(whys.map((w) => w.why), [
    { remote: true, tail: true, accountless: false, lan: false },
    { remote: false, tail: false, accountless: false, lan: true },
    { remote: true, tail: false, accountless: true, lan: false },
  ]);
  assert.equal(whys[0].detail, 'Retrying automatically');
  assert.deepEqual([1, 2, 3, 4, 9].map(shell.retryDelay), [800, 800, 5000, 5000, 5000]);
});

test('the refresh result follows the tailnet state', () => {
  const cases = [
    [{ state: { state: 'running' }, phones: [] }, 'refreshedDevices'],
    [{ state: { state: 'error' }, phones: [{ route: 'accountless' }] }, 'refreshedDevices'],
    [{ state: { state: 'needs_login' }, phones: [] }, 'signinOpen'],
    [{ state: { state: 'needs_approval' }, phones: [] }, 'tailApproval'],
    [{ state: { state: 'starting' }, phones: [] }, 'refreshDevicesFailed'],
    [null, 'refreshDevicesFailed'],
  ];
  for (const [snapshot, want] of cases) assert.equal(shell.refreshResult(snapshot), want);
});

test('the home-screen mode shows stored entries until the core has spoken', () => {
  const stored = { ip: '192.168.1.5', name: 'pelmora-a', online: true, route: 'lan', stored: true, trusted: true };
  const storedStranger = { ip: '100.1.1.4', name: 'pelmora-d', online: true, route: 'direct', stored: true, trusted: false };
  const before = home({ homeScreen: true, pinsLoaded: false, phones: [stored, storedStranger], storedTrusted: [stored] });
  assert.deepEqual(before.trusted.map((p) => p.ip), [stored.ip]);
  assert.deepEqual(before.discovered.map((p) => p.ip), [storedStranger.ip]);
  assert.equal(shell.phoneStatus(before.trusted[0], en), 'Previously online');
  // Once the pins are known they alone say what is trusted.
  const after = home({ homeScreen: true, pinsLoaded: true, phones: [stored], storedTrusted: [stored] });
  assert.deepEqual(after.trusted, []);
  assert.equal(after.empty, true);
});
