// Rules of the settings page and its panels, as tables.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeShell, flush } from '../test/fakeShell.js';
import { confirmPrompt } from '../state/windowStores.js';
import { settings } from '../state/settingsStores.js';
import { resolveConfirm } from '../state/prompts.js';
import { normalizeQuickReactions } from '../state/prefs.js';
import { formatDateTime } from '../chats/format.js';
import {
  shortDeviceId, duplicateDeviceNames, formatAttemptAge, pairAttemptOutcome, newPairingLabel, peerCard, slotLine,
  copyPairingJson, addPeerFromText, connectedLabel,
} from './devices.js';
import { choiceForLimit, limitInMb, customLimitBytes, resyncText, needsPearConsent, serverStatusLabel, serverErrorText } from './sync.js';
import {
  resetSettingsPage, followStoredSettings, localSettings, saveSettingsPatch, setDesktopPref, loadDesktopPrefs,
  desktopPrefs, desktopPrefsLoaded, prefsError,
} from './prefs.js';
import { scanHint, scanOutcome, importSummaryText, forgotText, exportDefaultPath, intervalChoice, clampRetention } from './backup.js';
import * as tr from './transcription.js';
import { changelogEntries, changelogSeries, visibleReleases } from './changelog.js';
import { toggledReactions, updateStatus } from './appearance.js';

const MB = 1048576;

describe('devices panel texts', () => {
  it.each([['6F1C-22AB-9D', '6f1c22ab'], ['---', 'unknown'], ['', 'unknown'], [null, 'unknown'], ['abcdef0123456789', 'abcdef01']])(
    'shortDeviceId(%j) = %j', (id, short) => expect(shortDeviceId(id)).toBe(short));

  it('names differing only in case and blanks are duplicates; a name used once is not', () => {
    const slots = [
      { pairing: { phoneId: 'a', phoneName: 'Laptop' } },
      { pairing: { phoneId: null, phoneName: 'Phone' } },
      { pairing: { phoneId: 'c', phoneName: '' } },
    ];
    const peers = [{ label: 'x', authenticatedName: 'laptop ' }, { label: 'Phone', authenticatedName: null }, { label: '', authenticatedName: '' }];
    expect([...duplicateDeviceNames(slots, peers)]).toEqual(['laptop']);
  });

  const now = 1_000_000_000;
  it.each([[59_000, 'just now'], [61 * 60_000, '1h ago'], [49 * 3_600_000, '2d ago'], [5 * 60_000 + 1, '5m ago'], [-5000, 'just now']])(
    'an attempt %i ms old reads %j', (age, text) => expect(formatAttemptAge(now - age, now)).toBe(text));

  it.each([['accepted', 'Accepted', 'accepted'], ['timeout', 'Timed out', 'warned'], ['rate-limited', 'Rate-limited', 'rejected'],
    ['server-error', 'Server error', 'warned'], ['weird', 'weird', ''], ['toString', 'toString', '']])(
    'outcome %j', (outcome, label, cls) => expect(pairAttemptOutcome(outcome)).toEqual({ label, cls }));

  it('a new code is labelled with four upper-case hex digits', () =>
    expect(newPairingLabel('3fa9c0de-0000-4000-8000-000000000000')).toBe('New device 3FA9'));

  it.each([['localOnly', 'Connected locally'], ['pearOnly', 'Connected via Pear'], ['localPreferred', 'Connected'], ['pearPreferred', 'Connected']])(
    'connected in %s reads %j', (mode, text) => expect(connectedLabel(mode)).toBe(text));

  const peer = (extra) => ({ id: 'p', label: 'Laptop', authenticatedName: null, host: '10.0.0.2', port: 8765, foregroundOnly: false, enabled: true,
    lastSeenAt: null, lastDiscoveredAt: null, lastAuthenticatedAt: null, lastAuthenticatedHost: 'h', lastAuthenticatedPort: 0, lastError: null, nextRetryAt: null, ...extra });
  const trust = 'Pairing credential was revoked or changed. Remove this device and pair again.';
  it.each([
    ['connected in pear mode', peer(), ['p'], {}, 'pearOnly', { chip: 'Connected via Pear', retry: 'Retry: not retrying', lan: 'Direct LAN: reachable', hint: null }],
    ['paused with an error', peer({ enabled: false }), ['p'], { p: 'boom' }, 'localOnly', { chip: 'Paused', retry: 'Retry: paused by user', hint: null, lineHas: '· automatic sync paused', lineLacks: 'boom' }],
    ['trust failure, no retry', peer(), [], { p: trust }, 'localOnly', { chip: 'Connection error', retry: 'Retry: stopped until re-pairing', hint: true }],
    ['trust failure with a retry', peer({ nextRetryAt: 5 }), [], { p: trust }, 'localOnly', { retry: `Retry: scheduled ${formatDateTime(5)}` }],
    ['plain error', peer({ lastError: 'x' }), [], { p: 'timeout' }, 'localOnly', { hint: false, lan: 'Direct LAN: possibly blocked; an offline peer looks the same', lineHas: '· timeout' }],
    ['foreground-only, waiting', peer({ foregroundOnly: true }), [], {}, 'localOnly', { chip: 'Waiting to connect', lineHas: '· open Vyr and enable phone sync there', lan: 'Direct LAN: not currently tested' }],
  ])('peer card: %s', (_, p, connected, errors, mode, want) => {
    const card = peerCard(p, { connected: new Set(connected), errors, mode, dups: new Set() });
    if (want.chip) expect(card.chip).toBe(want.chip);
    if (want.retry) expect(card.diagnostics[2]).toBe(want.retry);
    if (want.lan) expect(card.diagnostics[3]).toBe(want.lan);
    if (want.hint === null) expect(card.hint).toBe(null);
    if (typeof want.hint === 'boolean') expect(card.hint.error).toBe(want.hint);
    if (want.lineHas) expect(card.line).toContain(want.lineHas);
    if (want.lineLacks) expect(card.line).not.toContain(want.lineLacks);
    expect(card.diagnostics[1]).toBe('Last authenticated: never ');
  });

  it('duplicate names add the short identifier to slot and peer lines', () => {
    const dups = new Set(['laptop']);
    expect(slotLine({ phoneId: '6F1C-22AB-9D', phoneName: 'Laptop', createdAt: 0, lastSeenAt: null }, dups)).toMatch(/^ID 6f1c22ab · Created /);
    expect(peerCard({ id: 'AB-CD', label: 'laptop', host: 'h', port: 1, enabled: true }, { connected: new Set(), errors: {}, mode: 'localOnly', dups }).line)
      .toMatch(/^Device ID abcd · h:1 /);
  });
});

describe('pairing credentials on the clipboard', () => {
  let clipboard;
  beforeEach(() => {
    vi.useFakeTimers();
    clipboard = '';
    installFakeShell({
      'plugin:clipboard-manager|write_text': ({ text }) => { clipboard = text; return null; },
      'plugin:clipboard-manager|read_text': () => clipboard,
      add_peer: null,
      list_peers: [],
    });
  });
  afterEach(() => vi.useRealTimers());

  it.each([[false, ''], [true, 'something else']])('a copy is emptied after a minute unless replaced (replaced: %s)', async (replaced, after) => {
    expect(await copyPairingJson('{"secret":"S"}')).toBe(true);
    if (replaced) clipboard = 'something else';
    await vi.advanceTimersByTimeAsync(59_999);
    expect(clipboard).toBe(replaced ? 'something else' : '{"secret":"S"}');
    await vi.advanceTimersByTimeAsync(1);
    expect(clipboard).toBe(after);
  });

  it.each([['\n {"a":1} \n', ''], ['other', 'other']])('a successful add sends the text trimmed and empties a clipboard holding it', async (clip, left) => {
    clipboard = clip;
    const shell = installFakeShell({
      add_peer: null, list_peers: [],
      'plugin:clipboard-manager|read_text': () => clipboard,
      'plugin:clipboard-manager|write_text': ({ text }) => { clipboard = text; return null; },
    });
    expect(await addPeerFromText('\n\n  {"a":1}  \n')).toEqual({ ok: true, error: '' });
    expect(shell.calls.find((c) => c.cmd === 'add_peer').args).toEqual({ payloadJson: '{"a":1}' });
    expect(clipboard).toBe(left);
  });
});

describe('sync tab rules', () => {
  it.each([[104857600, '104857600'], [0, '0'], [52428800, 'custom'], [1073741824, '1073741824']])('limit %i shows %j', (bytes, choice) =>
    expect(choiceForLimit(bytes)).toBe(choice));
  it.each([[52428800, 50], [0, 1], [1.4 * MB, 1]])('custom field for %i shows %i MB', (bytes, mb) => expect(limitInMb(bytes)).toBe(mb));
  // Rounded to whole megabytes before the conversion: a fraction would give
  // a byte count the settings command refuses.
  it.each([['0', MB], ['', MB], ['5000', 1024 * MB], ['1.5', 2 * MB], ['2.4', 2 * MB], ['50', 50 * MB], ['-3', MB]])(
    'custom field %j saves %i bytes', (value, bytes) => {
      expect(customLimitBytes(value)).toBe(bytes);
      expect(Number.isInteger(customLimitBytes(value))).toBe(true);
    });
  it.each([[0, 'Nothing to clear — no device has recorded sync progress yet.'], [1, 'Cleared 1 sync marker. Each device replays on its next connection.'],
    [3, 'Cleared 3 sync markers. Each device replays on its next connection.']])('resync of %i', (n, text) => expect(resyncText(n)).toBe(text));
  it.each([['localOnly', 'pearPreferred', true], ['pearOnly', 'localPreferred', false], ['pearOnly', 'localOnly', false]])(
    '%s -> %s asks: %s', (from, to, asks) => expect(needsPearConsent(from, to)).toBe(asks));
  it.each([['running', 'Ready', 'success'], ['error', 'Could not start', 'danger'], ['starting', 'Starting…', 'muted'], ['weird', 'Off', 'muted']])(
    'server %s', (st, text, tone) => expect(serverStatusLabel(st)).toEqual({ text, tone }));
  it.each([
    ['error', 'bind 0.0.0.0:8765: Address already in use',
      'bind 0.0.0.0:8765: Address already in use. Choose another port under Technical › Sync port, then restart Vyr.'],
    ['error', '', 'The sync server could not start. Choose another port under Technical › Sync port, then restart Vyr.'],
    ['running', 'stale', ''],
  ])('a server %s with cause %j shows %j', (st, cause, text) => expect(serverErrorText(st, cause)).toBe(text));
});

describe('shared settings state', () => {
  beforeEach(() => {
    resetSettingsPage();
    settings.set(null);
  });

  it('a typed device name survives store changes unless the stored name changes', () => {
    followStoredSettings({ port: 1, deviceName: 'Desk', theme: 'dark' });
    localSettings.update((l) => ({ ...l, deviceName: 'Typing', port: 2 }));
    followStoredSettings({ port: 1, deviceName: 'Desk', theme: 'light' });
    expect(get(localSettings)).toMatchObject({ deviceName: 'Typing', port: 2, theme: 'light', accent: 'purple', syncTransportMode: 'localOnly' });
    followStoredSettings({ port: 3, deviceName: 'Other', theme: 'light' });
    expect(get(localSettings)).toMatchObject({ deviceName: 'Other', port: 3 });
  });

  it('a patch is laid over the stored record, not over unsaved local edits', async () => {
    const stored = { port: 8765, deviceName: 'Desk', theme: 'light' };
    const shell = installFakeShell({ update_settings: null, get_settings: stored });
    settings.set(stored);
    localSettings.update((l) => ({ ...l, port: 9999 }));
    await saveSettingsPatch({ theme: 'dark' });
    expect(shell.calls.find((c) => c.cmd === 'update_settings').args.settings).toEqual({ ...stored, theme: 'dark' });
    expect(shell.commands()).toEqual(['update_settings', 'get_settings']);
  });

  it('a failed preference comes back with its error text; a failed load keeps the controls disabled', async () => {
    installFakeShell({ get_desktop_prefs: () => { throw 'disk full'; } });
    await loadDesktopPrefs();
    expect([get(desktopPrefsLoaded), get(prefsError)]).toEqual([false, 'disk full']);
    installFakeShell({ get_desktop_prefs: { askBeforeDeleting: true }, update_desktop_prefs: () => { throw ''; } });
    await loadDesktopPrefs();
    expect(get(desktopPrefsLoaded)).toBe(true);
    const pending = setDesktopPref('askBeforeDeleting', false);
    expect(get(desktopPrefs).askBeforeDeleting).toBe(false);
    expect(await pending).toBe(false);
    expect([get(desktopPrefs).askBeforeDeleting, get(prefsError)]).toEqual([true, 'could not save desktop preference']);
  });
});

describe('backup tab texts', () => {
  it.each([
    [{ totalBytes: 100, scanned: 1, deleted: 0, reclaimedBytes: 0, lockedChats: [] }, '100 B across 1 files ', 'clean'],
    [{ totalBytes: 2048, scanned: 3, deleted: 1, reclaimedBytes: 10, lockedChats: [] }, '2.0 KB across 3 files · 10 B in 1 unused file', 'free'],
    [{ totalBytes: 2048, scanned: 3, deleted: 2, reclaimedBytes: 10, lockedChats: ['a'] }, '2.0 KB across 3 files · 10 B in 2 unused files', 'locked'],
  ])('scan %#', (report, hint, kind) => {
    expect(scanHint(report)).toBe(hint);
    expect(scanOutcome(report).kind).toBe(kind);
  });
  it('locked chats are counted in the warning', () => {
    expect(scanOutcome({ lockedChats: ['a'] }).text).toMatch(/^1 protected chat is locked\. Their media/);
    expect(scanOutcome({ lockedChats: ['a', 'b'] }).text).toMatch(/^2 protected chats are locked\./);
  });
  it.each([[{ events: 1, chats: 1, blobs: 0 }, 'Imported 1 new event across 1 chat, 0 media files.'], [{ events: 2, chats: 3, blobs: 1 }, 'Imported 2 new events across 3 chats, 1 media file.']])(
    'import summary %#', (summary, text) => expect(importSummaryText(summary)).toBe(text));
  it('forgetting one record is singular', () => expect([forgotText(1), forgotText(0)]).toEqual(['Forgot 1 deletion record.', 'Forgot 0 deletion records.']));
  it('the export name carries the UTC date', () =>
    expect(exportDefaultPath(new Date('2026-03-01T23:30:00-05:00'))).toBe('vyr-desktop-backup-2026-03-02.zip'));
  it.each([[24, '24'], [168, '168'], [0, 'custom'], [5, 'custom']])('interval %i shows %j', (h, c) => expect(intervalChoice(h)).toBe(c));
  it.each([[0, 1], [500, 100], [7, 7]])('retention %i kept as %i', (n, kept) => expect(clampRetention(n)).toBe(kept));
});

describe('transcription settings', () => {
  beforeEach(() => tr.resetTranscription());
  it.each([['Mozilla/5.0 (X11; Linux x86_64)', 'linux', 'whisper-cli', '.so'], ['Mozilla/5.0 (Macintosh; Intel Mac OS X)', 'mac', 'whisper-cli', '.dylib'],
    ['Mozilla/5.0 (Linux; Android 14)', 'windows', 'whisper-cli.exe', '.dll'], ['Mozilla/5.0 (Windows NT 10.0)', 'windows', 'whisper-cli.exe', '.dll']])(
    'platform of %j', (ua, platform, cli, ext) => {
      expect(tr.platformOf(ua)).toBe(platform);
      expect(tr.platformFiles(platform)).toMatchObject({ cli, libExt: ext });
    });
  it.each([[0, ''], [null, ''], [1048576, '1.0 MB'], [78_000_000, '74.4 MB']])('formatMegabytes(%j)', (b, t) => expect(tr.formatMegabytes(b)).toBe(t));
  it('quality keeps the language and language keeps the quality', () => {
    const balanced = tr.withQuality('tiny.en', 'base');
    expect([balanced, tr.withLanguage(balanced, false), tr.withLanguage('small', true)]).toEqual(['base.en', 'base', 'small.en']);
    expect(tr.chosenModelId(null, null)).toBe('tiny');
  });
  it('progress without a total shows only the received size and an empty bar', () => {
    expect(tr.progressText({ written: 2 * MB, total: 0 }, null)).toEqual({ text: 'Speech model · 2.0 MB', percent: 0 });
    expect(tr.progressText({ written: MB, total: 3 * MB }, 'runtime')).toEqual({ text: 'Whisper runtime · 1.0 MB / 3.0 MB (33%)', percent: 33 });
  });
  it('setup hints', () => {
    expect(tr.setupHint({ cliPresent: true, modelPresent: true }, null, null, 'linux').ok).toBe(true);
    expect(tr.setupHint(null, { written: 0, total: 0 }, 'runtime', 'windows').text).toBe('Setting up Whisper…');
    expect(tr.setupHint(null, { written: 0, total: 0 }, 'runtime', 'linux').text).toBe('Setting up Whisper…');
  });
  it.each([
    ['linux', true, 'Downloads the Whisper runtime for Linux, then the multilingual model (about 78 MB).',
      'Set up installs it, or extract the Whisper runtime archive for Linux into the folder above: whisper-cli plus its sibling .so libraries.'],
    ['windows', true, 'Downloads Whisper and the multilingual model (about 78 MB).', null],
    ['mac', false, 'Automatic setup is currently available on 64-bit Windows and Linux.', null],
  ])('on %s automatic setup is %s and the page says what it does', (platform, automatic, hint, missingCli) => {
    expect(tr.automaticSetup(platform)).toBe(automatic);
    expect(tr.setupHint({ cliPresent: false, modelPresent: false }, null, null, platform)).toEqual({ text: hint, ok: false });
    expect(tr.linuxRuntimeHint(platform)).toBe(missingCli);
  });
  it('the Linux page names no Windows file', () => {
    const files = tr.platformFiles(tr.platformOf('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'));
    const shown = [tr.setupHint(null, null, null, 'linux').text, tr.linuxRuntimeHint('linux'), ...Object.values(files)];
    expect(shown.filter((t) => /\.exe|\.dll|Windows/.test(t))).toEqual([]);
  });
  it('a cached model switches without asking; another asks with its size and stays chosen after a failure', async () => {
    const shell = installFakeShell({
      transcription_status: { modelId: 'tiny', cachedModelIds: ['tiny', 'base'] },
      transcription_select_model: ({ modelId }) => { if (modelId === 'small') throw 'offline'; return null; },
    });
    await tr.refreshTranscriptionStatus();
    tr.chosenModel.set('base');
    await tr.applyChosenModel();
    expect(get(confirmPrompt)).toBe(null);
    expect(get(tr.chosenModel)).toBe(null);
    tr.chosenModel.set('small');
    const run = tr.applyChosenModel();
    await flush();
    expect(get(confirmPrompt).message).toBe('Download small (~466 MiB) and use it for transcription?');
    resolveConfirm(true);
    await run;
    expect([get(tr.error), get(tr.chosenModel), get(tr.busy), get(tr.progress)]).toEqual(['offline', 'small', false, null]);
    expect(shell.calls.filter((c) => c.cmd === 'transcription_select_model').map((c) => c.args.modelId)).toEqual(['base', 'small']);
  });
  it('events drive the progress; malformed ones are ignored', () => {
    for (const e of [null, 'x', { kind: 'unknown' }]) tr.onTranscriptionEvent(e);
    tr.onTranscriptionEvent({ kind: 'download-progress', written: 5, total: 10 });
    expect([get(tr.progress), get(tr.stage)]).toEqual([{ written: 5, total: 10 }, 'model']);
    tr.onTranscriptionEvent({ kind: 'download-error', message: 'checksum mismatch' });
    expect([get(tr.progress), get(tr.error)]).toEqual([null, 'checksum mismatch']);
  });
});

describe('changelog', () => {
  it('holds 14 releases with 103 lines, newest first', () => {
    expect(changelogEntries.length).toBe(14);
    expect(changelogEntries.reduce((n, e) => n + e.changes.length, 0)).toBe(103);
    expect([changelogEntries[0].version, changelogEntries.at(-1).version]).toEqual(['0.7.3', '0.4.1']);
  });
  it('series filter by prefix and point', () => {
    expect(changelogSeries()).toEqual(['0.7', '0.6', '0.5', '0.4']);
    expect(visibleReleases('0.6').map((e) => e.version)).toEqual(['0.6.5', '0.6.4', '0.6.3', '0.6.2', '0.6.1', '0.6.0']);
    expect(visibleReleases('0.4').length).toBe(3);
    expect(visibleReleases('0.1', [{ version: '0.10.0' }, { version: '0.1.2' }])).toEqual([{ version: '0.1.2' }]);
  });
});

describe('interface tab', () => {
  it('the last reaction stays chosen and a ninth is dropped', () => {
    expect(toggledReactions(['👍'], '👍')).toEqual(['👍']);
    const eight = ['👍', '❤️', '😂', '🎉', '✅', '🔥', '🙏', '👀'];
    expect(normalizeQuickReactions(toggledReactions(eight, '🤔'))).toEqual(eight);
  });
  it.each([['checking', 'Checking…', true, false], ['available', 'v1.2 is available', false, true], ['downloading', 'Downloading…', true, false],
    ['uptodate', "You're on the latest version", false, false], ['error', 'Check failed', false, false], ['idle', 'Check for a new version', false, false]])(
    'update phase %s', (phase, label, disabled, install) => expect(updateStatus(phase, '1.2')).toEqual({ label, disabled, install }));
});
