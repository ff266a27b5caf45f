// The pairing page's pure rules: which scanned texts lead where, the size pictures are
// decoded at, the code field, the phone chooser's target and the waiting pane's looks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);
const shell = require(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'core', 'shell', 'shell.js'));
const { scannedInvitation, qrDecodeSize, pairingCode, isPinText, pairingCandidates, pairingTarget, pastedInvitation, catWaitView, TEXTS } = shell;

const pad = (prefix, length) => prefix + 'x'.repeat(length - prefix.length);

test('a scanned text starts only the pairing of the chosen channel, within its length', () => {
  const lan = 'pelmora://lan?';
  const cat = 'pelmora://duvurad?';
  const cases = [
    [pad(lan, 256), 'lan', 'lan'],
    [pad(lan, 257), 'lan', ''],
    [pad(cat, 2400), 'duvurad', 'duvurad'],
    [pad(cat, 2401), 'duvurad', ''],
    [pad(cat, 100), 'lan', ''],
    [pad(lan, 100), 'duvurad', ''],
    ['PELMORA://lan?v=1', 'lan', ''],
    [' ' + pad(lan, 100), 'lan', ''],
    ['https://example.com/', 'lan', ''],
    ['', 'lan', ''],
    [null, 'lan', ''],
  ];
  for (const [text, channel, expected] of cases) {
    assert.equal(scannedInvitation(text, channel), expected, String(text).slice(0, 30) + ' on ' + channel);
  }
});

test('pictures are decoded at most 960 pixels on the longer side and refused when too large', () => {
  const cases = [
    [640, 480, { width: 640, height: 480 }],
    [960, 960, { width: 960, height: 960 }],
    [1920, 1080, { width: 960, height: 540 }],
    [1080, 1920, { width: 540, height: 960 }],
    [4000, 3, { width: 960, height: 1 }],
    [3001, 1000, { width: 960, height: 320 }],
    [8000, 5000, { width: 960, height: 600 }],
    [8001, 5000, null],
    [0, 480, null],
    [640, 0, null],
    [-5, 10, null],
    [Number.NaN, 10, null],
  ];
  for (const [width, height, expected] of cases) {
    assert.deepEqual(qrDecodeSize(width, height), expected, width + 'x' + height);
  }
});

test('the code field keeps the first six digits and nothing else', () => {
  const cases = [['a1b2c3', '123'], ['12345678', '123456'], [' 98 76-54 ', '987654'], ['１２３', ''], ['', ''], [null, '']];
  for (const [typed, kept] of cases) assert.equal(pairingCode(typed), kept, String(typed));
});

test('a key fingerprint is 64 lower-case hexadecimal digits', () => {
  assert.equal(isPinText('ab'.repeat(32)), true);
  assert.equal(isPinText('AB'.repeat(32)), false);
  assert.equal(isPinText('ab'.repeat(32) + 'a'), false);
  assert.equal(isPinText('g' + 'a'.repeat(63)), false);
  assert.equal(isPinText(undefined), false);
});

test('the chooser offers online local phones and picks one only when it is alone or chosen', () => {
  const phones = [
    { ip: '10.0.0.2', online: true, route: 'lan' },
    { ip: '10.0.0.3', online: false, route: 'lan' },
    { ip: '100.64.0.1', online: true, route: 'direct' },
    { ip: '10.0.0.4', online: true, route: 'lan' },
    null,
  ];
  const candidates = pairingCandidates(phones);
  assert.deepEqual(candidates.map((p) => p.ip), ['10.0.0.2', '10.0.0.4']);
  assert.equal(pairingTarget(candidates, ''), '');
  assert.equal(pairingTarget(candidates, '10.0.0.4'), '10.0.0.4');
  assert.equal(pairingTarget(candidates, '10.0.0.3'), '');
  assert.equal(pairingTarget(candidates.slice(0, 1), ''), '10.0.0.2');
  assert.equal(pairingTarget(candidates.slice(0, 1), '10.0.0.4'), '10.0.0.2');
  assert.equal(pairingTarget([], '10.0.0.2'), '');
  assert.deepEqual(pairingCandidates(undefined), []);
});

test('a pasted invitation is taken trimmed, and only an accountless one within its length', () => {
  const invitation = 'pelmora://duvurad?v=1&addr=a&pin=b&id=c';
  assert.equal(pastedInvitation('  ' + invitation + '\n\t'), invitation);
  assert.equal(pastedInvitation(pad('pelmora://duvurad?', 2400)), pad('pelmora://duvurad?', 2400));
  assert.equal(pastedInvitation(pad('pelmora://duvurad?', 2401)), '');
  assert.equal(pastedInvitation('pelmora://lan?v=1'), '');
  assert.equal(pastedInvitation('   '), '');
});

test('every accountless state has a look whose texts exist in both languages', () => {
  const live = { connecting: 'spinner', waiting: 'shield' };
  for (const state of ['connecting', 'waiting', 'expired', 'mismatch', 'failed', 'something new']) {
    const view = catWaitView(state);
    assert.equal(view.live, state in live, state);
    assert.equal(view.icon, live[state] || 'error', state);
    for (const lang of Object.keys(TEXTS)) {
      assert.equal(typeof TEXTS[lang][view.title], 'string', lang + ' ' + view.title);
      assert.equal(typeof TEXTS[lang][view.text], 'string', lang + ' ' + view.text);
    }
  }
  assert.equal(catWaitView('failed').text, catWaitView('something new').text);
  assert.notEqual(catWaitView('expired').text, catWaitView('mismatch').text);
});
