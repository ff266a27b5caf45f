// A release site on loopback for the browser tests: HTTPS with a certificate for
// 127.0.0.1 signed by an authority made for the run, serving one release's manifest and
// its assets. An asset can be served wrong (other bytes than the manifest's digest) or
// held part-way until the test lets it go on.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Pelmora test release authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', ...ec, '-keyout', 'site.key', '-out', 'site.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'site.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  run('x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'site.pem', '-days', '2',
    '-extfile', 'site.ext');
  return { ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'site.key')), cert: readFileSync(join(dir, 'site.pem')) };
}

export const linuxAsset = (version) => 'Pelmora-Controller-' + version + '-linux-x86_64.tar.gz';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A package's bytes: a fixed pattern, so that a test can tell its own file.
export function packageBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + 7) & 0xff;
  return bytes;
}

export async function startReleaseSite() {
  const dir = mkdtempSync(join(tmpdir(), 'pelmora-release-'));
  const { ca, key, cert } = makeCertificates(dir);
  let manifest = null;
  const assets = new Map();
  const requests = [];
  const open = new Set();

  const server = createServer({ key, cert }, (req, res) => {
    requests.push(req.url);
    const path = new URL(req.url, 'https://127.0.0.1').pathname;
    if (path === '/latest/download/release.json') {
      if (!manifest) {
        res.writeHead(404).end('not found\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
      return;
    }
    const asset = assets.get(path);
    if (!asset) {
      res.writeHead(404).end('not found\n');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(asset.served.length) });
    if (asset.holdAt === undefined) {
      res.end(asset.served);
      return;
    }
    // The first part at once; the rest when the test lets go, unless the core has left.
    open.add(res);
    res.once('close', () => {
      open.delete(res);
      asset.closed.push(res.writableFinished);
    });
    // The core reports progress at most every 125 ms, so the held part comes in two
    // writes apart, and the second one is reported.
    const half = Math.floor(asset.holdAt / 2);
    res.write(asset.served.subarray(0, half));
    const later = setTimeout(() => res.write(asset.served.subarray(half, asset.holdAt)), 300);
    res.once('close', () => clearTimeout(later));
    asset.waiting.push(() => res.end(asset.served.subarray(asset.holdAt)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = 'https://127.0.0.1:' + server.address().port + '/';

  // Publishes a release with notes and one Linux asset of `size` bytes. Options: `served`
  // (other bytes to send than the ones the manifest describes), `holdAt` (hold the body
  // after that many bytes until `letGo`), `noAsset` (the manifest only).
  const publish = ({ version, size, notes, served, holdAt, noAsset }) => {
    const name = linuxAsset(version);
    const bytes = packageBytes(size);
    manifest = {
      tag: 'v' + version,
      version,
      notes: notes || { en: '## Changes\n- Faster start', zh: '## 更新\n- 启动更快' },
      assets: { [name]: { size, sha256: sha256(bytes) } },
    };
    assets.clear();
    if (!noAsset) {
      assets.set('/download/v' + version + '/' + name, { served: served || bytes, holdAt, waiting: [], closed: [] });
    }
    return { name, bytes };
  };
  const asset = (version) => assets.get('/download/v' + version + '/' + linuxAsset(version));
  const letGo = (version) => {
    for (const go of asset(version).waiting.splice(0)) go();
  };

  const stop = async () => {
    for (const res of open) res.destroy();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    rmSync(dir, { recursive: true, force: true });
  };
  return { base, ca, publish, asset, letGo, requests, stop, args: ['-release-site', base, '-release-ca', ca] };
}
