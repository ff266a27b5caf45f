// The settings sheet, the update dialog and the licence notices in a real browser,
// against the real core with simulated phones and a release site on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, existsSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDemo, suiteBrowser, launchBrowser, openPage, shoot, narrow } from './fixture.mjs';
import { startReleaseSite, linuxAsset } from './release_site.mjs';

const suite = suiteBrowser();

// A host window that records what the page hands it (the Android bridge's form).
const fakeHost = () => {
  window.__told = [];
  window.pelmora = { postMessage: (text) => window.__told.push(JSON.parse(text)) };
};

// Runs a body with a release site, a demo core that asks it and a fresh page.
async function withShell(t, options, body) {
  if (suite.skip) {
    t.skip(suite.skip);
    return;
  }
  const site = await startReleaseSite();
  const published = options.release ? site.publish(options.release) : null;
  const demo = await startDemo([...site.args, ...(options.args || [])]);
  const view = await openPage(suite.browser, options);
  try {
    await view.guard(t.name, () => body({ demo, site, published, ...view }));
  } finally {
    await view.close();
    await demo.stop();
    await site.stop();
  }
}

const text = (page, selector) => page.locator(selector).innerText();

async function openAbout(page) {
  await page.locator('#open-prefs').click();
  await page.locator('#open-about').click();
  await page.locator('#prefs-about').waitFor();
}

// Switches the open sheet, or the closed one, to Chinese and asks for updates again.
async function checkAgainInChinese(page) {
  if (await page.locator('#prefs').isHidden()) await page.locator('#open-prefs').click();
  while (await page.locator('#prefs-back').isVisible()) await page.locator('#prefs-back').click();
  await page.locator('#open-language').click();
  await page.locator('#pref-lang [data-v="zh-CN"]').click();
  await page.locator('#prefs-back').click();
  await page.locator('#open-about').click();
  await page.locator('#check-update').click();
  await page.locator('#update-dialog[open]').waitFor();
}

const updateFiles = (demo) => (existsSync(join(demo.stateDir, 'updates')) ? readdirSync(join(demo.stateDir, 'updates')) : []);

async function waitForNoTemporaryFile(demo) {
  for (;;) {
    if (!updateFiles(demo).some((name) => name.startsWith('.download-'))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('an automatic check opens the dialog once; after Later only a manual check opens it again', async (t) => {
  const release = { version: '2.5.0', size: 1048576, notes: { en: '## Changes\n- **Fixed** login', zh: '## 更新\n- **修复**登录' } };
  await withShell(t, { release }, async ({ demo, page }) => {
    const checks = [];
    page.on('request', (r) => { if (r.url().includes('/api/updates/check')) checks.push(new URL(r.url()).search); });
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    assert.deepEqual(checks, ['?auto=1']);
    assert.equal(await text(page, '#update-title'), 'Pelmora 2.5.0 is available');
    assert.equal(await text(page, '#update-size'), '1 MB');
    assert.deepEqual(await page.locator('#update-notes h3').allInnerTexts(), ['Changes']);
    assert.deepEqual(await page.locator('#update-notes li').allInnerTexts(), ['Fixed login']);
    assert.equal(await page.locator('#update-notes ul').count(), 1);
    assert.equal(await text(page, '#update-instructions'), 'Extract the downloaded archive and run the install.sh script inside.');
    assert.equal(await text(page, '#update-later'), 'Later');
    assert.equal(await text(page, '#update-action'), 'Download update');
    assert.equal(await page.locator('#update-progress').isVisible(), false);
    assert.equal(await page.locator('#open-prefs-dot').isVisible(), true);
    await shoot(page, 'update-offered-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'update-offered-narrow');
    await page.locator('#update-later').click();
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-announced-update')), '2.5.0');

    // The next start checks automatically again and finds the same release: no dialog.
    const again = page.waitForResponse((r) => r.url().endsWith('/api/updates/check?auto=1'));
    await page.reload();
    await again;
    await page.locator('#open-prefs-dot:not([hidden])').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    await openAbout(page);
    assert.equal(await text(page, '#update-status'), 'Version 2.5.0 available');
    assert.equal(await page.locator('#about-update-dot').isVisible(), true);
    await page.locator('#check-update').click();
    await page.locator('#update-dialog[open]').waitFor();
    assert.deepEqual(checks, ['?auto=1', '?auto=1']);
    // Escape closes the dialog as Later does, and leaves the sheet open beneath it.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    assert.equal(await page.locator('#prefs-about').isVisible(), true);

    // In Chinese the notes are the Chinese ones, and the size keeps its number format.
    await checkAgainInChinese(page);
    assert.equal(await text(page, '#update-title'), 'Pelmora 2.5.0 已发布');
    assert.deepEqual(await page.locator('#update-notes li').allInnerTexts(), ['修复登录']);
    assert.equal(await text(page, '#update-action'), '下载更新');
    await shoot(page, 'update-offered-zh-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'update-offered-zh-desktop');
  });
});

test('with automatic checks off an offer shows in About and never opens by itself; 1,048,575 bytes are 1,024 KB', async (t) => {
  const off = () => localStorage.setItem('pelmora-auto-updates', 'off');
  await withShell(t, { release: { version: '2.5.0', size: 1048575 }, init: off }, async ({ demo, page }) => {
    let checked = 0;
    page.on('request', (r) => { if (r.url().includes('/api/updates/check')) checked += 1; });
    await page.goto(demo.shell);
    await page.locator('#phones').waitFor();
    await openAbout(page);
    assert.equal(checked, 0);
    assert.equal(await page.locator('#auto-update').getAttribute('aria-checked'), 'false');
    assert.equal(await text(page, '#update-status'), '');
    await page.locator('#check-update').click();
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await text(page, '#update-size'), '1,024 KB');
    await page.locator('#update-later').click();
    assert.equal(await text(page, '#update-status'), 'Version 2.5.0 available');
    // Even a version never announced stays closed once the sheet goes.
    await page.evaluate(() => localStorage.removeItem('pelmora-announced-update'));
    await page.locator('#close-prefs').click();
    await page.locator('#prefs').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    // Switching them on checks at once (answered from the core's cache) and announces.
    await page.locator('#open-prefs').click();
    await page.locator('#open-about').click();
    const auto = page.waitForResponse((r) => r.url().endsWith('/api/updates/check?auto=1'));
    await page.locator('#auto-update').click();
    await auto;
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-auto-updates')), 'on');
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    await page.locator('#close-prefs').click();
    await page.locator('#update-dialog[open]').waitFor();
  });
});

test('a Linux offer downloads with a progress bar, is verified, handed to the host and stops at "Downloaded and verified."', async (t) => {
  const release = { version: '2.5.0', size: 300000, holdAt: 120000 };
  await withShell(t, { release, init: fakeHost }, async ({ demo, site, published, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    await page.locator('#update-action').click();
    await page.locator('#update-progress:not([hidden])').waitFor();
    assert.match(await text(page, '#update-message'), /^Downloading \d+%$/);
    assert.equal(await text(page, '#update-later'), 'Cancel download');
    assert.equal(await page.locator('#update-action').isDisabled(), true);
    await page.waitForFunction(() => document.getElementById('update-progress').value > 0);
    await shoot(page, 'update-downloading-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'update-downloading-narrow');
    site.letGo('2.5.0');
    // Not Windows: the verified file goes to the host at once.
    await page.waitForFunction(() => window.__told.some((m) => m.type === 'open_update'));
    const asked = await page.evaluate(() => window.__told.filter((m) => m.type === 'open_update'));
    assert.deepEqual(asked, [{ type: 'open_update', name: linuxAsset('2.5.0'), version: '2.5.0' }]);
    assert.equal(await text(page, '#update-message'), 'Verifying package…');
    assert.equal(await page.locator('#update-action').isDisabled(), true);
    assert.equal(await page.locator('#update-progress').isVisible(), false);
    await shoot(page, 'update-verifying-narrow');
    // An answer of the host is taken only while it is awaited.
    await page.evaluate(() => window.pmUpdateOpened('opened'));
    await page.evaluate(() => window.pmUpdateOpened('open_failed'));
    assert.equal(await text(page, '#update-message'), 'Downloaded and verified.');
    assert.equal(await text(page, '#update-later'), 'Close');
    assert.equal(await text(page, '#update-action'), 'Show download');
    assert.equal(await page.locator('#update-action').isDisabled(), false);
    assert.deepEqual(updateFiles(demo).filter((n) => n.startsWith('Pelmora-')), [linuxAsset('2.5.0')]);
    assert.ok(readFileSync(join(demo.stateDir, 'updates', linuxAsset('2.5.0'))).equals(published.bytes));
    await shoot(page, 'update-downloaded-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'update-downloaded-desktop');
    // The host refusing the package forgets the file: the button offers a new download.
    await page.locator('#update-action').click();
    await page.waitForFunction(() => window.__told.filter((m) => m.type === 'open_update').length === 2);
    await page.evaluate(() => window.pmUpdateOpened('invalid_publisher'));
    assert.equal(await text(page, '#update-message'), 'The package signature does not match the installed app’s publisher.');
    assert.equal(await text(page, '#update-action'), 'Retry download');
    assert.equal(await text(page, '#update-later'), 'Later');
  });
});

test('a page that becomes visible again announces a version not yet announced, else checks automatically', async (t) => {
  await withShell(t, { release: { version: '2.5.0', size: 4096 } }, async ({ demo, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    await page.locator('#update-later').click();
    // The announcement is tried first; the open dialog then holds the check back.
    await page.evaluate(() => localStorage.removeItem('pelmora-announced-update'));
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmora-announced-update')), '2.5.0');
    // Announced once, the next return checks and stays quiet.
    await page.locator('#update-later').click();
    const again = page.waitForResponse((r) => r.url().endsWith('/api/updates/check?auto=1'));
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await again;
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
  });
});

// This core only offers the package of the system it runs on, so a Windows offer and a
// stream that breaks off are the core's answers as the page would get them.
test('a Windows offer stops at "Downloaded and verified." with "Install update", which verifies and hands over', async (t) => {
  const offer = { version: '2.5.0', name: 'Pelmora-Controller-2.5.0-windows-x64.exe', size: 2000, notes: { en: 'Fixes', zh: '修复' }, action: 'windows' };
  await withShell(t, { init: fakeHost }, async ({ demo, page }) => {
    await page.route('**/api/updates/check*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'available', offer }) }));
    const lines = [{ state: 'downloading', attempt: 1 }, { state: 'downloading', received: 1000, attempt: 1 }, { state: 'ready', name: offer.name }];
    await page.route('**/api/updates/download', (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: lines.map((l) => JSON.stringify(l) + '\n').join('') }));
    let verified = 0;
    await page.route('**/api/updates/verify', (route) => {
      verified += 1;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ state: 'ready', name: offer.name }) });
    });
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await text(page, '#update-instructions'), 'Choose Install update to close Pelmora and continue in the installer.');
    await page.locator('#update-action').click();
    await page.locator('#update-message', { hasText: 'Downloaded and verified.' }).waitFor();
    assert.equal(await text(page, '#update-action'), 'Install update');
    assert.equal(verified, 0);
    assert.deepEqual(await page.evaluate(() => window.__told.filter((m) => m.type === 'open_update')), []);
    await page.locator('#update-action').click();
    await page.waitForFunction(() => window.__told.some((m) => m.type === 'open_update'));
    assert.equal(verified, 1);
    assert.equal(await text(page, '#update-message'), 'Verifying package…');
    // Closing while the host works counts as ready; a late answer changes nothing.
    await page.locator('#update-later').click();
    await page.evaluate(() => window.pmUpdateOpened('open_failed'));
    await openAbout(page);
    await page.locator('#check-update').click();
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await text(page, '#update-message'), 'Downloaded and verified.');
    assert.equal(await text(page, '#update-action'), 'Install update');

    // A stream that ends without a final line is a failure.
    await page.route('**/api/updates/download', (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: '{"state":"downloading","attempt":1}\n{"state":"downlo' }));
    await page.evaluate(() => window.pmUpdateOpened('open_failed'));
    await page.locator('#update-action').click();
    await page.waitForFunction(() => window.__told.filter((m) => m.type === 'open_update').length === 2);
    await page.evaluate(() => window.pmUpdateOpened('integrity'));
    assert.equal(await text(page, '#update-message'), 'Could not verify the package. Download it again.');
    assert.equal(await text(page, '#update-action'), 'Retry download');
    await page.locator('#update-action').click();
    await page.locator('#update-message', { hasText: 'Download failed. Check your connection and available space, then try again.' }).waitFor();
    assert.equal(await text(page, '#update-action'), 'Retry download');
  });
});

test('the download states in Chinese, from the system language', async (t) => {
  const release = { version: '2.5.0', size: 300000, holdAt: 120000 };
  await withShell(t, { release, init: fakeHost, locale: 'zh-CN' }, async ({ demo, site, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await text(page, '#update-title'), 'Pelmora 2.5.0 已发布');
    assert.equal(await text(page, '#update-size'), '293 KB');
    await page.locator('#update-action').click();
    await page.waitForFunction(() => document.getElementById('update-progress').value > 0);
    assert.match(await text(page, '#update-message'), /^正在下载 \d+%$/);
    assert.equal(await text(page, '#update-later'), '取消下载');
    await shoot(page, 'update-downloading-zh-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'update-downloading-zh-narrow');
    site.letGo('2.5.0');
    await page.waitForFunction(() => window.__told.some((m) => m.type === 'open_update'));
    assert.equal(await text(page, '#update-message'), '正在验证安装包…');
    await shoot(page, 'update-verifying-zh-narrow');
    await page.evaluate(() => window.pmUpdateOpened('opened'));
    assert.equal(await text(page, '#update-message'), '已下载并验证。');
    assert.equal(await text(page, '#update-later'), '关闭');
    assert.equal(await text(page, '#update-action'), '显示下载文件');
    await shoot(page, 'update-downloaded-zh-narrow');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, 'update-downloaded-zh-desktop');
  });
});

test('"Cancel download" closes the dialog without a failure and the core drops its temporary file', async (t) => {
  await withShell(t, { release: { version: '2.5.0', size: 300000, holdAt: 100000 } }, async ({ demo, site, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    await page.locator('#update-action').click();
    await page.locator('#update-progress:not([hidden])').waitFor();
    await page.waitForFunction(() => document.getElementById('update-progress').value > 0);
    assert.ok(updateFiles(demo).some((name) => name.startsWith('.download-')));
    await page.locator('#update-later').click();
    assert.equal(await page.locator('#update-dialog').isVisible(), false);
    await waitForNoTemporaryFile(demo);
    assert.deepEqual(updateFiles(demo).filter((n) => n.startsWith('Pelmora-')), []);
    // Reopened, the dialog shows the offer again with no failure and no progress.
    await openAbout(page);
    await page.locator('#check-update').click();
    await page.locator('#update-dialog[open]').waitFor();
    assert.equal(await text(page, '#update-message'), '');
    assert.equal(await text(page, '#update-action'), 'Download update');
    assert.equal(await text(page, '#update-later'), 'Later');
    assert.equal(await page.locator('#update-progress').isVisible(), false);
    assert.deepEqual(site.asset('2.5.0').closed, [false]);
  });
});

test('a corrupted package shows "Could not verify the package. Download it again."', async (t) => {
  const served = Buffer.alloc(4096, 0x41);
  await withShell(t, { release: { version: '2.5.0', size: 4096, served } }, async ({ demo, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    await page.locator('#update-action').click();
    await page.locator('#update-message', { hasText: 'Could not verify the package. Download it again.' }).waitFor();
    assert.equal(await text(page, '#update-action'), 'Retry download');
    assert.equal(await text(page, '#update-later'), 'Later');
    assert.equal(await page.locator('#update-progress').isVisible(), false);
    assert.deepEqual(updateFiles(demo).filter((n) => n !== 'check.json'), []);
    await shoot(page, 'update-failed-desktop');
    await page.setViewportSize(narrow);
    await shoot(page, 'update-failed-narrow');
    await page.locator('#update-later').click();
    await checkAgainInChinese(page);
    assert.equal(await text(page, '#update-message'), '无法验证安装包，请重新下载。');
    await shoot(page, 'update-failed-zh-narrow');
  });
});

test('a download the core refuses is a failure with "Retry download"', async (t) => {
  await withShell(t, { release: { version: '2.5.0', size: 4096 } }, async ({ demo, page }) => {
    await page.goto(demo.shell);
    await page.locator('#update-dialog[open]').waitFor();
    // A newer release published after the check: the core refuses the old version.
    await page.route('**/api/updates/download', (route) => route.continue({ postData: JSON.stringify({ version: '2.4.9' }) }));
    await page.locator('#update-action').click();
    await page.locator('#update-message', { hasText: 'Download failed. Check your connection and available space, then try again.' }).waitFor();
    assert.equal(await text(page, '#update-action'), 'Retry download');
  });
});

test('the licence list names MIT.TXT as MIT; opened directly from the phone page, Back closes the sheet', async (t) => {
  const licenses = mkdtempSync(join(tmpdir(), 'pelmora-licenses-'));
  writeFileSync(join(licenses, 'MIT.TXT'), 'MIT License\n\nPermission is hereby granted, free of charge, <to any person>.\n');
  writeFileSync(join(licenses, 'zlib.txt'), 'zlib License\n');
  t.after(() => rmSync(licenses, { recursive: true, force: true }));
  await withShell(t, { args: ['-licenses-dir', licenses] }, async ({ demo, page }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
    await page.goto(demo.shell);
    await openAbout(page);
    await page.locator('#open-licenses').click();
    await page.locator('#licenses-list .row').first().waitFor();
    assert.deepEqual(await page.locator('#licenses-list .row-title').allInnerTexts(), ['MIT', 'zlib']);
    assert.equal(await page.locator('#licenses-empty').isVisible(), false);
    await page.locator('#licenses-list .row', { hasText: 'MIT' }).click();
    await page.locator('#prefs-license-detail').waitFor();
    assert.equal(await text(page, '#prefs-title'), 'MIT');
    assert.equal(await page.locator('#license-text').textContent(), 'MIT License\n\nPermission is hereby granted, free of charge, <to any person>.\n');
    await page.locator('#prefs-back').click();
    await page.locator('#prefs-licenses').waitFor();
    await page.locator('#prefs-back').click();
    await page.locator('#prefs-about').waitFor();
    await page.locator('#close-prefs').click();

    await page.locator('#hero-go').click();
    await page.frameLocator('#phone-frame').locator('#pin-check', { hasText: 'The computer trusts this phone.' }).waitFor();
    const inner = await (await page.locator('#phone-frame').elementHandle()).contentFrame();
    await inner.evaluate(() => window.parent.postMessage({ pm: { type: 'open_licenses' } }, '*'));
    await page.locator('#prefs-licenses').waitFor();
    assert.equal(await page.locator('#prefs-back').isVisible(), true);
    await page.locator('#prefs-back').click();
    await page.locator('#prefs').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#remote').isVisible(), true);
    // The same by Escape.
    await inner.evaluate(() => window.parent.postMessage({ pm: { type: 'open_licenses' } }, '*'));
    await page.locator('#prefs-licenses').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#prefs').waitFor({ state: 'hidden' });
  });
});

test('without notices, and when the list fails, the note stands in for the list', async (t) => {
  const licenses = mkdtempSync(join(tmpdir(), 'pelmora-licenses-'));
  t.after(() => rmSync(licenses, { recursive: true, force: true }));
  await withShell(t, { args: ['-licenses-dir', licenses] }, async ({ demo, page }) => {
    await page.goto(demo.shell);
    await openAbout(page);
    await page.locator('#open-licenses').click();
    await page.locator('#licenses-empty').waitFor();
    assert.equal(await text(page, '#licenses-empty'), 'Open-source license notices are bundled with the app.');
    assert.equal(await page.locator('#licenses-list').isVisible(), false);
    // A list once shown gives way to the note when the next call fails.
    writeFileSync(join(licenses, 'MIT.TXT'), 'MIT License\n');
    await page.locator('#prefs-back').click();
    await page.locator('#open-licenses').click();
    await page.locator('#licenses-list .row').first().waitFor();
    await page.route('**/api/licenses', (route) => route.fulfill({ status: 500, body: 'broken\n' }));
    await page.locator('#prefs-back').click();
    await page.locator('#open-licenses').click();
    await page.locator('#licenses-empty').waitFor();
    assert.equal(await page.locator('#licenses-list').isVisible(), false);
  });
});

test('removing trust for the last phone shows the empty card and "None"', async (t) => {
  let asked = '';
  const onDialog = (d) => { asked = d.message(); d.accept(); };
  await withShell(t, { onDialog, init: fakeHost }, async ({ demo, page }) => {
    const pixel = demo.phone('pelmora-pixel-8');
    const pin = await demo.trust(pixel);
    await page.goto(demo.shell);
    await page.locator('#open-prefs').click();
    await page.locator('#pref-pins-val', { hasText: '1' }).waitFor();
    await page.locator('#open-security').click();
    await page.locator('#pins-list li').first().waitFor();
    assert.equal(await text(page, '#pins-count'), '1');
    assert.equal(await text(page, '#pins-list .row-title'), 'pixel-8');
    assert.equal(await text(page, '#pins-list .row-sub'), pixel.ip);
    const code = pin.slice(0, 12).toUpperCase().replace(/(.{4})(.{4})(.{4})/, '$1-$2-$3');
    assert.equal(await text(page, '#pins-list .pin-code'), code);
    assert.equal(await page.locator('#pins-empty').isVisible(), false);
    await shoot(page, 'settings-security-desktop');
    await page.locator('#pins-list [data-act="copy"]').click();
    assert.equal(await text(page, '#pins-list [data-act="copy"]'), 'Copied');
    assert.deepEqual(await page.evaluate(() => window.__told.filter((m) => m.type === 'copy')), [{ type: 'copy', text: code }]);
    await page.locator('#pins-list [data-act="remove"]').click();
    await page.locator('#pins-empty').waitFor();
    assert.equal(asked, 'Remove trust for "pixel-8"? Next time you\'ll check its verification code again and pair again.');
    assert.equal(await page.locator('#pins-list').isVisible(), false);
    assert.equal(await text(page, '#pins-count'), '0');
    assert.deepEqual((await demo.call('/api/pins')).pins, []);
    await shoot(page, 'settings-security-empty-desktop');
    await page.locator('#prefs-back').click();
    assert.equal(await text(page, '#pref-pins-val'), 'None');
  });
});

test('the Website and Source code rows open their pages outside, through the host', async (t) => {
  await withShell(t, { init: fakeHost }, async ({ demo, page }) => {
    await page.goto(demo.shell);
    await openAbout(page);
    assert.equal(await text(page, '#open-website .row-value'), 'pelmora.app');
    await page.locator('#open-website').click();
    await page.locator('#open-source').click();
    const opened = await page.evaluate(() => window.__told.filter((m) => m.type === 'open').map((m) => m.url));
    assert.deepEqual(opened, ['https://pelmora.app/', 'https://github.com/pelmora/pelmora']);
    assert.equal(page.context().pages().length, 1);
  });
});

test('the sheet opened over the pairing page stops its camera and clears its status line', async (t) => {
  if (suite.skip) {
    t.skip(suite.skip);
    return;
  }
  const launched = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  assert.ok(launched.browser, launched.skip);
  const demo = await startDemo();
  const view = await openPage(launched.browser);
  try {
    await view.guard(t.name, async () => {
      const { page } = view;
      await page.goto(demo.shell);
      await page.locator('#add-device').click();
      await page.locator('#pair-nearby').click();
      await page.locator('#lan-camera').click();
      await page.locator('#lan-preview-wrap').waitFor();
      await page.evaluate(() => window.pmOpenSettings());
      await page.locator('#prefs-root').waitFor();
      assert.equal(await page.evaluate(() => document.getElementById('lan-preview').srcObject), null);
      assert.equal(await page.locator('#lan-preview-wrap').isHidden(), true);
      assert.equal(await page.locator('#lan-status').textContent(), '');
      await page.locator('#close-prefs').click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'connection-heading');
    });
  } finally {
    await view.close();
    await launched.browser.close();
    await demo.stop();
  }
});

test('signing out asks first, then wipes the core and clears the page state', async (t) => {
  let asked = '';
  const onDialog = (d) => { asked = d.message(); d.accept(); };
  await withShell(t, { onDialog }, async ({ demo, page }) => {
    const pixel = demo.phone('pelmora-pixel-8');
    await demo.trust(pixel);
    await page.goto(demo.shell);
    await page.evaluate(() => localStorage.setItem('tokens', 'old'));
    await page.locator('#open-prefs').click();
    await page.locator('#pref-account-row').waitFor();
    assert.match(await text(page, '#pref-account-name'), /^Signed in · /);
    await shoot(page, 'settings-root-desktop');
    const logout = page.waitForRequest((r) => r.url().endsWith('/api/logout') && r.method() === 'POST');
    await page.locator('#sign-out').click();
    await logout;
    assert.equal(asked, 'Sign out of Tailscale? This device clears its local identity, trusted verification codes and pairing tokens so you can sign in with another account.');
    await page.locator('#prefs').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tokens')), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('last-phone')), null);
    // The core has wiped its state directory and shut down for the controller to restart it.
    for (;;) {
      if (!existsSync(demo.stateDir)) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.locator('#open-prefs').click();
    assert.equal(await page.locator('#pref-account-row').isVisible(), false);
    assert.equal(await text(page, '#pref-pins-val'), 'None');
  });
});

test('every settings page in both languages at both sizes', async (t) => {
  const autoOff = () => localStorage.setItem('pelmora-auto-updates', 'off');
  await withShell(t, { init: autoOff }, async ({ demo, page }) => {
    await demo.trust(demo.phone('pelmora-pixel-8'));
    await page.goto(demo.shell);
    await page.locator('#hero-card').waitFor();
    const click = (id) => page.locator('#' + id).click();
    const back = () => click('prefs-back');
    // Each step: the page it shows, how to get there, what to wait for, how to leave.
    const steps = [
      ['root', () => click('open-prefs'), '#me-card', null],
      ['language', () => click('open-language'), null, back],
      ['security', () => click('open-security'), '#pins-list li', back],
      ['about', () => click('open-about'), '#about-name-row', null],
      ['shortcuts', () => click('open-shortcuts'), null, back],
      ['privacy', () => click('open-privacy'), null, back],
      ['licenses', () => click('open-licenses'), '#licenses-list .row', null],
      ['license-detail', () => page.locator('#licenses-list .row').first().click(), '#license-text', async () => {
        await back();
        await back();
        await back();
        await click('close-prefs');
      }],
    ];
    for (const lang of ['en', 'zh-CN']) {
      await page.evaluate((l) => localStorage.setItem('pelmora-lang', l), lang);
      await page.reload();
      await page.locator('#hero-card').waitFor();
      for (const [name, go, ready, leave] of steps) {
        await go();
        await page.locator('#prefs-' + name).waitFor();
        if (ready) await page.locator(ready).first().waitFor();
        const tag = lang === 'en' ? '' : '-zh';
        await page.setViewportSize({ width: 1280, height: 800 });
        await shoot(page, 'settings-' + name + tag + '-desktop');
        await page.setViewportSize(narrow);
        await shoot(page, 'settings-' + name + tag + '-narrow');
        if (leave) await leave();
      }
    }
    // The demo's computer runs Linux: the keys are written with Ctrl, and the tighter
    // desktop density applies.
    assert.equal((await demo.call('/api/device')).platform, 'linux');
    assert.deepEqual(await page.locator('#sc-keys kbd').allTextContents(), ['Ctrl+Shift+P', 'Ctrl+[', 'Ctrl+,', 'Ctrl+R', 'Ctrl+C · Ctrl+V · Ctrl+A']);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('desktop')), true);
  });
});
