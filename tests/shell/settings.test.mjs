// The settings sheet's and the update dialog's pure parts under node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);
const shell = require(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'core', 'shell', 'shell.js'));
const { TEXTS, formatSize, releaseNoteBlocks, offerNotes, validOffer, updateStatusText, updateDialogView, applyDownloadLine } = shell;
const en = TEXTS.en;
const zh = TEXTS['zh-CN'];

test('update sizes: megabytes from 1,048,576 bytes, else kilobytes, one decimal at most, in the language', () => {
  const cases = [
    [1048576, 'en', '1 MB'],
    [1048575, 'en', '1,024 KB'],
    [1048575, 'zh-CN', '1,024 KB'],
    [1572864, 'en', '1.5 MB'],
    [1572864, 'de', '1,5 MB'],
    [157286400, 'en', '150 MB'],
    [1288490189, 'de', '1.228,8 MB'],
    [1536, 'en', '1.5 KB'],
    [100, 'en', '0.1 KB'],
    [0, 'en', '0 KB'],
  ];
  for (const [bytes, lang, expected] of cases) assert.equal(formatSize(bytes, lang), expected, bytes + ' ' + lang);
});

test('release notes: headings, paragraphs and bulleted lists, without bold marks, as text', () => {
  assert.deepEqual(releaseNoteBlocks('## Changes\n- **Fixed** login'), [
    { kind: 'heading', text: 'Changes' },
    { kind: 'list', items: ['Fixed login'] },
  ]);
  assert.deepEqual(releaseNoteBlocks('  # Title  \r\n\r\nFirst **bold** line\n- one\n  - two\n\n- three\n####### seven\n#nospace\n<b>raw</b>'), [
    { kind: 'heading', text: 'Title' },
    { kind: 'paragraph', text: 'First bold line' },
    // A blank line does not end a list; a paragraph or heading does.
    { kind: 'list', items: ['one', 'two', 'three'] },
    { kind: 'paragraph', text: '####### seven' },
    { kind: 'paragraph', text: '#nospace' },
    { kind: 'paragraph', text: '<b>raw</b>' },
  ]);
  assert.deepEqual(releaseNoteBlocks('- a\n## H\n- b'), [
    { kind: 'list', items: ['a'] },
    { kind: 'heading', text: 'H' },
    { kind: 'list', items: ['b'] },
  ]);
  assert.deepEqual(releaseNoteBlocks(''), []);
  assert.deepEqual(releaseNoteBlocks(undefined), []);
});

test('the notes follow the document language: Chinese for any zh, else English', () => {
  const offer = { notes: { en: 'E', zh: 'Z', fr: 'F' } };
  assert.equal(offerNotes(offer, 'zh-CN'), 'Z');
  assert.equal(offerNotes(offer, 'zh-TW'), 'Z');
  assert.equal(offerNotes(offer, 'en'), 'E');
  assert.equal(offerNotes(offer, 'fr'), 'E');
  assert.equal(offerNotes({ notes: { en: 1 } }, 'en'), '');
  assert.equal(offerNotes(null, 'en'), '');
});

test('an offer needs a version and a name', () => {
  assert.equal(validOffer(null), null);
  assert.equal(validOffer({ name: 'x' }), null);
  assert.equal(validOffer({ version: '2.5.0' }), null);
  assert.deepEqual(validOffer({ version: '2.5.0', name: 'P', size: '12', action: 'linux' }), { version: '2.5.0', name: 'P', size: 12, notes: {}, action: 'linux' });
});

const offer = { version: '2.5.0', name: 'Pelmora-Controller-2.5.0-linux-x86_64.tar.gz', size: 1000, notes: {}, action: 'linux' };
const state = (over) => Object.assign({ checking: false, status: '', offer, download: null, file: '', message: '', percent: 0, attempt: 1 }, over);

test('the About status line: checking, an offer, then each status', () => {
  assert.equal(updateStatusText(state({ checking: true }), en), 'Checking…');
  assert.equal(updateStatusText(state({ status: 'available' }), en), 'Version 2.5.0 available');
  const statuses = {
    up_to_date: 'You’re up to date',
    no_release: 'No stable release yet',
    no_asset: 'The new release has no package for this device',
    invalid: 'Invalid release information. Tap to retry.',
    unsupported: 'Updates are unavailable in this build',
    network: 'Could not reach GitHub. Tap to retry.',
    '': '',
    later: '',
  };
  for (const [status, expected] of Object.entries(statuses)) assert.equal(updateStatusText(state({ offer: null, status }), en), expected, status);
  assert.equal(updateStatusText(state({ offer: null, status: 'network' }), zh), zh.updateNetwork);
});

test('the dialog state table: offered, downloading, downloaded, verifying, failed', () => {
  const rows = [
    ['offered', {}, { progress: null, message: '', left: 'Later', action: 'Download update', actionDisabled: false }],
    ['downloading', { download: {}, percent: 42, attempt: 1 }, { progress: 0.42, message: 'Downloading 42%', left: 'Cancel download', action: 'Download update', actionDisabled: true }],
    ['second attempt', { download: {}, percent: 7, attempt: 2 }, { progress: 0.07, message: 'Downloading 7% · Attempt 2', left: 'Cancel download', action: 'Download update', actionDisabled: true }],
    ['downloaded', { file: offer.name, message: 'ready' }, { progress: null, message: 'Downloaded and verified.', left: 'Close', action: 'Show download', actionDisabled: false }],
    ['verifying', { file: offer.name, message: 'opening' }, { progress: null, message: 'Verifying package…', left: 'Close', action: 'Show download', actionDisabled: true }],
    ['kept after permission', { file: offer.name, message: 'permission' }, { progress: null, message: en.updatePermission, left: 'Close', action: 'Show download', actionDisabled: false }],
    ['failed download', { message: 'download_failed' }, { progress: null, message: en.updateDownloadFailed, left: 'Later', action: 'Retry download', actionDisabled: false }],
    ['integrity', { message: 'integrity' }, { progress: null, message: en.updateIntegrity, left: 'Later', action: 'Retry download', actionDisabled: false }],
    ['open failed', { message: 'open_failed' }, { progress: null, message: en.updateOpenFailed, left: 'Later', action: 'Retry download', actionDisabled: false }],
  ];
  for (const [name, over, expected] of rows) {
    const view = updateDialogView(state(over), en);
    const picked = { progress: view.progress, message: view.message, left: view.left, action: view.action, actionDisabled: view.actionDisabled };
    assert.deepEqual(picked, expected, name);
    // Failures, and only they, are shown as such.
    assert.equal(view.failed, !['offered', 'downloading', 'second attempt', 'downloaded', 'verifying'].includes(name), name);
  }
});

test('each action has its instruction line and its button once downloaded', () => {
  const actions = {
    windows: [en.updateWindows, 'Install update'],
    open: [en.updateMac, 'Open disk image'],
    linux: [en.updateLinux, 'Show download'],
    share: [en.updateIOS, 'Share package'],
    install: ['', 'Install update'],
  };
  for (const [action, [instructions, button]] of Object.entries(actions)) {
    const view = updateDialogView(state({ offer: { ...offer, action }, file: offer.name, message: 'ready' }), en);
    assert.equal(view.instructions, instructions, action);
    assert.equal(view.action, button, action);
  }
  assert.equal(updateDialogView(state({}), en).title, 'Pelmora 2.5.0 is available');
});

test('download lines: progress by the offer size, final states, and a ready line only for the current offer', () => {
  const u = state({});
  assert.equal(applyDownloadLine(u, offer, { state: 'downloading', attempt: 1 }), '');
  assert.equal(u.percent, 0);
  applyDownloadLine(u, offer, { state: 'downloading', received: 999, attempt: 2 });
  assert.deepEqual([u.percent, u.attempt], [99, 2]);
  applyDownloadLine(u, offer, { state: 'downloading', received: 5000, attempt: 2 });
  assert.equal(u.percent, 100);
  assert.equal(applyDownloadLine(u, offer, { nothing: true }), '');
  assert.equal(applyDownloadLine(u, offer, { state: 'ready', name: 'other' }), 'ready');
  assert.equal(u.file, '');
  assert.equal(applyDownloadLine(u, offer, { state: 'ready', name: offer.name }), 'ready');
  assert.equal(u.file, offer.name);

  // A check during the download brought another version: its ready line marks nothing.
  const moved = state({ offer: { ...offer, version: '2.6.0', name: 'Pelmora-Controller-2.6.0-linux-x86_64.tar.gz' } });
  assert.equal(applyDownloadLine(moved, offer, { state: 'ready', name: offer.name }), 'ready');
  assert.equal(moved.file, '');
  assert.equal(moved.message, 'ready');

  const failed = state({});
  assert.equal(applyDownloadLine(failed, offer, { state: 'integrity' }), 'integrity');
  assert.deepEqual([failed.message, failed.file], ['integrity', '']);
});

test('shortcut keys: as written on macOS and unknown platforms, with Ctrl elsewhere', () => {
  const { shortcutKeys, licenseTitle } = shell;
  assert.equal(shortcutKeys('⇧⌘P', 'macos'), '⇧⌘P');
  assert.equal(shortcutKeys('⇧⌘P', ''), '⇧⌘P');
  assert.equal(shortcutKeys('⇧⌘P', 'windows'), 'Ctrl+Shift+P');
  assert.equal(shortcutKeys('⌘C · ⌘V · ⌘A', 'linux'), 'Ctrl+C · Ctrl+V · Ctrl+A');
  assert.equal(licenseTitle('MIT.TXT'), 'MIT');
  assert.equal(licenseTitle('zlib.txt'), 'zlib');
  assert.equal(licenseTitle('notes.txt.md'), 'notes.txt.md');
  assert.equal(licenseTitle('Apache-2.0'), 'Apache-2.0');
});
