// Settings flows against the built page: each tab's commands as the fake
// bridge records them, and screenshots of every tab in both themes when
// VYR_SCREENSHOT_DIR is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './harness.js';
import { fixtures } from './fixtures.js';

const fx = fixtures();
fx.peers.push({ ...fx.peers[0], id: 'peer2', label: 'Studio', authenticatedName: 'Studio Mac', enabled: true,
  lastError: 'Pairing credential was revoked or changed. Remove this device and pair again.' });
fx.pairings.push({ pairing: { id: 'p2', label: 'Old phone', phoneId: 'ph-9', phoneName: 'Pixel', createdAt: 1, lastSeenAt: 1765800000000 },
  payloadJson: '', qrSvg: '' });

let b, session, server;
before(async () => {
  b = await openBrowser({ fixtures: fx });
  ({ session, server } = b);
});
after(async () => {
  await b?.close();
});

const cmds = async (name) => (await b.calls()).filter((c) => c.cmd === name);

async function openSettings(tab, { trapConsole = false } = {}) {
  await session.navigate(server.url);
  await session.waitFor(() => b.textOf('.sidebar'), { what: 'chat list' });
  if (trapConsole)
    await session.execute(`window.__console = [];
      for (const m of ['log', 'info', 'warn', 'error', 'debug']) {
        const orig = console[m].bind(console);
        console[m] = (...a) => { window.__console.push(a.map(String).join(' ')); orig(...a); };
      }`);
  await session.click(await session.find('.settings-btn'));
  await b.clickText('.settings .tab', tab);
}

const pane = () => b.textOf('.settings .pane');
const waitPane = (text) => session.waitFor(async () => ((await pane()) ?? '').includes(text), { what: text });
const setField = (css, value, event = 'change') => session.execute(
  `const e = document.querySelector(arguments[0]); e.value = arguments[1]; e.dispatchEvent(new Event(arguments[2], { bubbles: true }));`, [css, value, event]);

test('sync tab: Pear consent, a whole-megabyte custom limit and the resync outcome', async () => {
  await openSettings('Sync');
  await waitPane('Connection mode');
  await b.clickText('.modes button', 'Pear preferred');
  await session.waitFor(async () => ((await b.textOf('.dialog')) ?? '').includes('Enable Pear networking?'), { what: 'Pear question' });
  await b.clickText('.dialog button', 'Cancel');
  assert.equal(await session.execute("return document.querySelector('.modes .on').textContent"), 'Local only');
  assert.equal((await cmds('update_settings')).length, 0);
  await b.clickText('.modes button', 'Pear preferred');
  await b.clickText('.dialog button', 'Continue');
  await session.waitFor(async () => (await cmds('update_settings')).length === 1, { what: 'mode saved' });
  assert.equal((await cmds('update_settings'))[0].args.settings.syncTransportMode, 'pearPreferred');

  // An unsaved "Custom…" gives way to the stored preset when another setting is saved.
  await setField('#download-limit', 'custom');
  await session.waitFor(() => session.find('.custom-mb'), { what: 'custom field' });
  await b.clickText('.modes button', 'Local preferred');
  await session.waitFor(async () => (await cmds('update_settings')).length === 2, { what: 'second mode saved' });
  assert.equal(await session.waitFor(async () => (await session.execute(
    "return document.querySelector('.custom-mb') ? null : document.querySelector('#download-limit').value")), { what: 'preset back' }), '104857600');
  assert.equal(await session.execute("return document.querySelector('.dialog')"), null, 'no question between Pear modes');

  await setField('#download-limit', 'custom');
  await session.waitFor(() => session.find('.custom-mb'), { what: 'custom field' });
  await setField('.custom-mb', '1.5');
  await session.waitFor(async () => (await cmds('update_settings')).length === 3, { what: 'limit saved' });
  assert.equal((await cmds('update_settings'))[2].args.settings.automaticFileDownloadLimitBytes, 2 * 1048576);
  assert.equal(await session.execute("return document.querySelector('.custom-mb').value"), '2');

  await b.clickText('.settings button', 'Force full resync');
  await waitPane('Cleared 1 sync marker. Each device replays on its next connection.');
  await b.clickText('.settings .disclosure', 'Technical\nNetwork and port details.');
  await waitPane('Local sync address');
  assert.equal(await session.execute("return document.querySelector('.settings .pane button[disabled]')?.textContent"), 'Apply');
  assert.deepEqual(await b.violations(), []);
});

test('devices: the QR is an image, codes get random labels and a pasted credential never reaches the console', async () => {
  await openSettings('Sync', { trapConsole: true });
  await waitPane('Replacing this invitation');
  assert.deepEqual(await session.execute("return [...document.querySelectorAll('.qr img')].map(i => [i.alt, i.src.slice(0, 33), i.naturalWidth > 0])"),
    [['Pairing QR', 'data:image/svg+xml;charset=utf-8,', true]]);
  const text = await pane();
  assert.ok(text.includes('Pixel') && text.includes('last synchronized'), 'paired slot');
  assert.ok(!text.includes('Replace code\nReplace code'), 'a used slot offers no replacement');
  assert.ok(text.includes('Studio'), 'second peer');

  await b.clickText('.settings button', 'Create pairing code');
  await session.waitFor(async () => (await cmds('create_pairing')).length === 1, { what: 'create' });
  assert.match((await cmds('create_pairing'))[0].args.label, /^New device [0-9A-F]{4}$/);

  await b.clickText('.settings button', 'Copy JSON');
  await waitPane('copied');

  await b.clickText('.settings button', 'Manual');
  const secret = '{"v":1,"deviceId":"x","host":"h","port":1,"secret":"TOPSECRETVALUE"}';
  await session.type(await session.find('textarea[aria-label="Pairing JSON"]'), `  ${secret}  `);
  await b.clickText('.settings button', 'Add desktop');
  await waitPane('already syncing with that device');
  assert.equal((await cmds('add_peer'))[0].args.payloadJson, secret);
  assert.equal(await session.execute("return document.querySelector('textarea[aria-label=\"Pairing JSON\"]').value.trim()"), secret);

  await b.clickText('.settings button', 'Show');
  await waitPane('Timed out');
  const history = await b.textOf('.attempts');
  assert.ok(history.indexOf('(no name)') < history.indexOf('Pixel'), 'newest first');

  await b.clickText('.settings button', 'Pause');
  await session.waitFor(async () => (await cmds('set_peer_enabled')).length === 1, { what: 'pause' });
  assert.deepEqual((await cmds('set_peer_enabled'))[0].args, { id: 'peer1', enabled: false });
  await waitPane('Paused');
  await b.shot('settings-sync-light');
  const logged = await session.execute('return window.__console.join("\\n")');
  assert.ok(!logged.includes('TOPSECRETVALUE') && !logged.includes(fx.pairings[0].payloadJson), 'no credential in the console');
  assert.deepEqual(await b.violations(), []);
});

test('general tab: a preference is re-read and overlaid; the name saves on commit', async () => {
  await openSettings('General');
  const sw = await session.waitFor(() => session.find('input[aria-label="Confirm before deleting"]:not([disabled])'), { what: 'loaded switch' });
  await session.click(sw);
  await session.waitFor(async () => (await cmds('update_desktop_prefs')).length === 1, { what: 'pref saved' });
  const seq = (await b.calls()).map((c) => c.cmd).filter((c) => c.includes('desktop_prefs'));
  assert.deepEqual(seq.slice(-2), ['get_desktop_prefs', 'update_desktop_prefs']);
  assert.equal((await cmds('update_desktop_prefs'))[0].args.prefs.askBeforeDeleting, false);

  await setField('#device-name', 'Desk 2', 'input');
  assert.equal((await cmds('update_settings')).length, 0, 'nothing saved while typing');
  await setField('#device-name', 'Desk 2', 'change');
  await session.waitFor(async () => (await cmds('update_settings')).length === 1, { what: 'name saved' });
  assert.equal((await cmds('update_settings'))[0].args.settings.deviceName, 'Desk 2');
  await b.clickText('.settings .disclosure', 'Installation details\nTechnical identity for this installation.');
  await waitPane(fx.identity.deviceId);
  await b.shot('settings-general-light');
});

test('backup, transcription, changelog and about tabs', async () => {
  await openSettings('Backup');
  await b.clickText('.settings button', 'Scan');
  await waitPane('3.0 MB across 12 files · 2.0 KB in 1 unused file');
  await waitPane('Free up 2.0 KB');
  await b.clickText('.settings button', 'Export');
  await waitPane('Backup saved.');
  const save = (await cmds('plugin:dialog|save'))[0].args.options;
  assert.match(save.defaultPath, /^vyr-desktop-backup-\d{4}-\d\d-\d\d\.zip$/);
  assert.deepEqual((await cmds('export_backup'))[0].args, { destPath: '/tmp/vyr-backup.zip' });
  await session.click(await session.find('input[aria-label="Automatic backups"]'));
  await waitPane('No folder selected');
  assert.equal(await session.execute("return [...document.querySelectorAll('.settings button')].find(x => x.textContent === 'Back up now').disabled"), true);
  await b.shot('settings-backup-light');

  await b.clickText('.settings .tab', 'Transcription');
  await waitPane('Downloads the Whisper runtime for Linux, then the multilingual model (about 78 MB).');
  await b.clickText('.settings button', 'Show');
  await waitPane('/home/user/.local/share/vyr/whisper');
  assert.ok((await pane()).includes('extract the Whisper runtime archive for Linux into the folder above'));
  await b.shot('settings-transcription-light');

  await b.clickText('.settings .tab', 'Changelog');
  await waitPane('v0.4.1');
  assert.equal(await session.execute("return document.querySelectorAll('.release').length"), 14);
  await b.clickText('.settings .seg button', '0.6.x');
  assert.deepEqual(await session.execute("return [...document.querySelectorAll('.release .version')].map(v => v.textContent)"),
    ['v0.6.5', 'v0.6.4', 'v0.6.3', 'v0.6.2', 'v0.6.1', 'v0.6.0']);
  await b.shot('settings-changelog-light');

  await b.clickText('.settings .tab', 'About');
  await waitPane('v0.7.3');
  // No updater in this shell: the tab says how the build is updated and offers no check.
  await waitPane('This build has no built-in updater.');
  assert.equal(await session.execute('return [...document.querySelectorAll(".settings button")].some((e) => e.textContent.trim() === "Check now") || document.querySelector("[aria-label=\'Check for updates automatically\']") !== null'), false);
  await b.shot('settings-about-light');
  await b.clickText('.settings .tab', 'Interface');
  await b.clickText('.settings .seg button', 'Dark');
  await session.waitFor(async () => (await session.execute('return document.documentElement.dataset.theme')) === 'dark', { what: 'dark' });
  await b.shot('settings-interface-dark');
  for (const tab of ['General', 'Sync', 'Backup', 'Transcription', 'Changelog', 'About']) {
    await b.clickText('.settings .tab', tab);
    await b.shot(`settings-${tab.toLowerCase()}-dark`);
  }
  assert.deepEqual(await b.violations(), []);
});
