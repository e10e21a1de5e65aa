'use strict';

// Installed and updated as a user would. The build's bundle tool (what `make install` and
// `make uninstall` run) puts the bundle into a scratch prefix, with HOME and XDG_DATA_HOME in a
// temporary folder and other programs' files around it; the desktop entry and icon are checked
// where the desktop looks. A loopback HTTPS server offers version 0.2.0 signed by a test key,
// and the installed program, started for automation with the endpoint, certificate and key of
// this test, finds, downloads, verifies and installs it without touching anything beside its
// bundle. The uninstall then leaves the temporary folder as it was before the install. A
// tampered archive leaves the installed bundle intact.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { Session } = require('./harness');
const { texts, waitFor, clickButton } = require('./app_harness');

const BUILD = process.env.VESK_E2E_BUILD_DIR;
const SERVER = process.env.VESK_E2E_RELEASE_SERVER;
const CMAKE = process.env.VESK_E2E_CMAKE || 'cmake';
const INSTALL = path.join(BUILD, 'support', 'vesk-bundle-tool');
const MARKER = path.join('share', 'vesk-e2e-release');
const TARGET = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-update-'));
const www = path.join(root, 'www');
let server;
let port;
let publicKey;
let signature;

function run(cmd, args, env = process.env) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], env }).toString();
}

// A user of their own: HOME and XDG_DATA_HOME in `dir`, no other data folders than the defaults.
function userEnv(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share') };
  delete env.XDG_DATA_DIRS;
  return env;
}

// Every path below `dir` with a digest of its content (folders '/', links '-> target').
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const rel = path.relative(dir, p);
      if (e.isSymbolicLink()) out[rel] = `-> ${fs.readlinkSync(p)}`;
      else if (e.isDirectory()) {
        out[rel] = '/';
        walk(p);
      } else out[rel] = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    }
  };
  walk(dir);
  return out;
}

// `snap` without the folder `rel` and what is in it.
function without(snap, rel) {
  return Object.fromEntries(Object.entries(snap).filter(([k]) => k !== rel && !k.startsWith(`${rel}/`)));
}

function listing(dir) {
  return Object.keys(snapshot(dir)).sort();
}

// Other programs' files where an install puts its own.
function plantForeignFiles(prefix, dataHome) {
  const files = {
    [path.join(prefix, 'bin', 'other-tool')]: '#!/bin/sh\n',
    [path.join(prefix, 'lib', 'other-lib', 'libother.so.1')]: 'theirs',
    [path.join(prefix, 'share', 'other-app', 'data.txt')]: 'theirs',
    [path.join(dataHome, 'applications', 'other.desktop')]: '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n',
    [path.join(dataHome, 'icons', 'hicolor', '48x48', 'apps', 'other.png')]: 'theirs',
  };
  for (const [file, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
}

// The desktop entry is valid, starts the bundle's program by its absolute path and names an
// icon of the hicolor theme in the same data folder.
function checkEntry(dataHome, bundle) {
  const entry = path.join(dataHome, 'applications', 'vesk.desktop');
  assert.ok(fs.existsSync(entry), `no desktop entry at ${entry}`);
  assert.strictEqual(run('desktop-file-validate', [entry]), '');
  const keys = Object.fromEntries(fs.readFileSync(entry, 'utf8').split('\n')
    .filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const program = keys.Exec.split(' ')[0];
  assert.ok(path.isAbsolute(program), `Exec does not name an absolute path: ${keys.Exec}`);
  assert.strictEqual(fs.realpathSync(program), fs.realpathSync(path.join(bundle, 'bin', 'vesk')));
  fs.accessSync(program, fs.constants.X_OK);
  assert.strictEqual(keys.Icon, 'vesk');
  const theme = path.join(dataHome, 'icons', 'hicolor');
  assert.ok(fs.readFileSync(path.join(theme, 'scalable', 'apps', 'vesk.svg'), 'utf8').includes('<svg'));
  for (const n of [16, 32, 48, 128, 256]) {
    const png = path.join(theme, `${n}x${n}`, 'apps', 'vesk.png');
    assert.strictEqual(run('identify', ['-format', '%m %wx%h', png]), `PNG ${n}x${n}`);
  }
}

function setRoutes(archive) {
  const manifest = {
    version: 'v0.2.0',
    notes: '  Faster renames.\nFixes.  ',
    pub_date: '2026-01-02T03:04:05Z',
    platforms: {
      [TARGET]: { url: `https://127.0.0.1:${port}/${archive}`, signature, format: 'app' },
    },
  };
  const routes = {
    '/update.json': { body: JSON.stringify(manifest) },
    [`/${archive}`]: { file: archive },
  };
  fs.writeFileSync(path.join(root, 'routes.tmp'), JSON.stringify(routes));
  fs.renameSync(path.join(root, 'routes.tmp'), path.join(root, 'routes.json'));
}

before(async () => {
  assert.ok(BUILD && SERVER, 'VESK_E2E_BUILD_DIR and VESK_E2E_RELEASE_SERVER must be set');
  fs.mkdirSync(www);

  // The release: the same bundle with a marker file, as the "app" format packs it.
  const stage = path.join(root, 'stage');
  fs.mkdirSync(stage);
  run(CMAKE, ['--install', BUILD, '--prefix', path.join(stage, 'vesk')]);
  fs.writeFileSync(path.join(stage, 'vesk', MARKER), '0.2.0\n');
  fs.appendFileSync(path.join(stage, 'vesk', '.vesk-bundle'), `${MARKER}\n`);
  run('tar', ['-C', stage, '-czf', path.join(www, 'vesk-0.2.0.tar.gz'), 'vesk']);

  // Signed with a throw-away key by the real tool.
  run('minisign', ['-G', '-W', '-p', path.join(root, 'test.pub'), '-s', path.join(root, 'test.key')]);
  run('minisign', ['-S', '-s', path.join(root, 'test.key'), '-m', path.join(www, 'vesk-0.2.0.tar.gz'),
    '-x', path.join(root, 'release.minisig')]);
  publicKey = fs.readFileSync(path.join(root, 'test.pub')).toString('base64');
  signature = fs.readFileSync(path.join(root, 'release.minisig')).toString('base64');

  // The same archive with one byte changed in its compressed body, under the same signature.
  const tampered = fs.readFileSync(path.join(www, 'vesk-0.2.0.tar.gz'));
  tampered[Math.floor(tampered.length / 2)] ^= 0xff;
  fs.writeFileSync(path.join(www, 'tampered.tar.gz'), tampered);

  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(root, 'tls.key'), '-out', path.join(root, 'tls.pem')]);
  fs.writeFileSync(path.join(root, 'routes.json'), '{}');
  server = spawn('python3', [SERVER, '--cert', path.join(root, 'tls.pem'), '--key',
    path.join(root, 'tls.key'), '--root', www, '--routes', path.join(root, 'routes.json'),
    '--log', path.join(root, 'requests.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    server.once('exit', () => reject(new Error('the release server did not start')));
  });
});

after(() => {
  if (server) server.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

// Starts the installed program through its link, with a home of its own for what it keeps.
async function startInstalled(program) {
  const home = fs.mkdtempSync(path.join(root, 'run-'));
  const s = await Session.open(program, [], {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    VESK_MEMORY_DB: path.join(home, 'vesk.db'),
    VESK_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/update.json`,
    VESK_UPDATE_CA_FILE: path.join(root, 'tls.pem'),
    VESK_UPDATE_PUBLIC_KEY: publicKey,
  });
  // Every line the update window shows, from now on, in order.
  await s.driver.executeScript(
    'window.__updateLines = [];' +
    'new MutationObserver(() => {' +
    "  for (const p of document.querySelectorAll('.update-manager-window p')) {" +
    '    const t = p.textContent;' +
    '    if (window.__updateLines[window.__updateLines.length - 1] !== t) window.__updateLines.push(t);' +
    '  }' +
    '}).observe(document.body, { childList: true, subtree: true, characterData: true });');
  return s;
}

async function installFromWindow(d, last) {
  await waitFor(d, async () => (await texts(d, '.update-manager-window p')).includes('Update available: 0.2.0'),
    'the update window did not offer 0.2.0');
  const shown = await texts(d, '.update-manager-window p');
  assert.deepStrictEqual(shown, [
    'Update available: 0.2.0',
    'Published: 2026-01-02 3:04:05.0 +00:00:00',
    'Release notes:',
    'Faster renames.\nFixes.',
  ]);
  await clickButton(d, 'Install Update', '.update-manager-window');
  await waitFor(d, async () => (await texts(d, '.update-manager-window p')).includes(last),
    `the install did not end with '${last}'`, 30000);
  return d.executeScript('return window.__updateLines');
}

test('a per-user install is found by the desktop, updates itself beside others\' files and uninstalls cleanly',
  { timeout: 60000 }, async () => {
    const user = path.join(root, 'user');
    const home = path.join(user, 'home');
    const env = userEnv(home);
    const prefix = path.join(home, '.local');
    const dataHome = env.XDG_DATA_HOME;
    plantForeignFiles(prefix, dataHome);
    const pristine = snapshot(user);

    run(INSTALL, ['install', BUILD, prefix], env);
    const bundle = path.join(prefix, 'lib', 'vesk');
    // <prefix>/share is the user's data folder here, so the entry lands there.
    checkEntry(dataHome, bundle);
    // Through PREFIX as given, so that it still leads there after bin/ is moved and linked back.
    assert.strictEqual(fs.readlinkSync(path.join(prefix, 'bin', 'vesk')), path.join(bundle, 'bin', 'vesk'));
    const licences = fs.readFileSync(path.join(bundle, 'share', 'licenses', 'THIRD-PARTY.txt'), 'utf8');
    for (const work of ['Outfit', 'Material Icons', 'nlohmann/json', 'SMPTE Metadata Registers']) {
      assert.ok(licences.includes(work), `share/licenses does not name ${work}`);
    }
    const installed = listing(bundle);
    const around = without(snapshot(user), path.relative(user, bundle));

    setRoutes('vesk-0.2.0.tar.gz');
    const s = await startInstalled(path.join(prefix, 'bin', 'vesk'));
    try {
      await s.step('update-install', async (d) => {
        const lines = await installFromWindow(d, 'Update installed. Restart the app to finish.');
        assert.ok(lines.includes('Preparing update...') || lines.includes('Downloading update...') ||
          lines.includes('Installing update...'), `no progress was shown: ${lines.join(' / ')}`);
      });
    } finally {
      await s.close();
    }
    assert.strictEqual(fs.readFileSync(path.join(bundle, MARKER), 'utf8'), '0.2.0\n');
    assert.deepStrictEqual(listing(bundle), [...installed, MARKER].sort());
    // Nothing beside the bundle changed, and nothing of the old bundle is left.
    assert.deepStrictEqual(without(snapshot(user), path.relative(user, bundle)), around);
    checkEntry(dataHome, bundle);

    run(INSTALL, ['uninstall', prefix], env);
    assert.deepStrictEqual(snapshot(user), pristine);
  });

test('a tampered archive fails and leaves the installed bundle intact', { timeout: 60000 }, async () => {
  const user = path.join(root, 'tampered');
  const env = userEnv(path.join(user, 'home'));
  // A prefix no desktop looks at: the entry goes to the user's data folder.
  const prefix = path.join(user, 'opt', 'vesk');
  fs.mkdirSync(path.join(user, 'home'), { recursive: true });
  const pristine = snapshot(user);
  run(INSTALL, ['install', BUILD, prefix], env);
  const bundle = path.join(prefix, 'lib', 'vesk');
  checkEntry(env.XDG_DATA_HOME, bundle);
  const installed = snapshot(user);
  setRoutes('tampered.tar.gz');
  const s = await startInstalled(path.join(prefix, 'bin', 'vesk'));
  try {
    await s.step('update-tampered', async (d) => {
      await installFromWindow(d, 'Update install failed.');
      assert.strictEqual((await d.findElements(By.css('.update-manager-window'))).length, 1);
    });
  } finally {
    await s.close();
  }
  assert.deepStrictEqual(snapshot(user), installed);
  run(INSTALL, ['uninstall', prefix], env);
  assert.deepStrictEqual(snapshot(user), pristine);
});

test('an update cut off halfway is finished when the installed program starts, and the window says so',
  { timeout: 60000 }, async () => {
    const user = path.join(root, 'cut-off');
    const env = userEnv(path.join(user, 'home'));
    const prefix = path.join(user, 'prefix');
    fs.mkdirSync(path.join(user, 'home'), { recursive: true });
    run(INSTALL, ['install', BUILD, prefix], env);
    const bundle = path.join(prefix, 'lib', 'vesk');
    const around = without(snapshot(user), path.relative(user, bundle));
    // The user's files: one the release also ships.
    fs.writeFileSync(path.join(bundle, 'share', 'notes.txt'), 'mine');
    fs.writeFileSync(path.join(bundle, MARKER), 'mine');

    // The update's own steps, killed right after the two bundles changed places.
    const cut = require('node:child_process').spawnSync(path.join(BUILD, 'tests', 'vesk_update_runner'),
      ['update', bundle, path.join(www, 'vesk-0.2.0.tar.gz'), signature, publicKey],
      { env: { ...env, VESK_TEST_CRASH_AT: 'exchanged' } });
    assert.strictEqual(cut.signal, 'SIGKILL');
    const hidden = () => fs.readdirSync(path.join(prefix, 'lib')).filter((n) => n.startsWith('.vesk-'));
    assert.strictEqual(hidden().length, 1);

    setRoutes('vesk-0.2.0.tar.gz');
    const s = await startInstalled(path.join(prefix, 'bin', 'vesk'));
    try {
      await s.step('update-recovered', async (d) => {
        await waitFor(d, async () => (await texts(d, '.update-manager-window p'))
          .includes('An update that was cut off was finished.'), 'the window did not say what was done');
        const shown = await texts(d, '.update-manager-window p');
        assert.ok(shown.includes('Files you added that the new version also ships are kept in ' +
          `${path.join(prefix, 'lib', 'vesk.previous')}.`), shown.join(' / '));
      });
    } finally {
      await s.close();
    }
    assert.deepStrictEqual(hidden(), []);
    assert.strictEqual(fs.readFileSync(path.join(bundle, MARKER), 'utf8'), '0.2.0\n');
    assert.strictEqual(fs.readFileSync(path.join(bundle, 'share', 'notes.txt'), 'utf8'), 'mine');
    assert.strictEqual(fs.readFileSync(path.join(prefix, 'lib', 'vesk.previous', MARKER), 'utf8'), 'mine');
    assert.deepStrictEqual(without(without(snapshot(user), path.relative(user, bundle)),
      path.relative(user, `${bundle}.previous`)), around);
  });
