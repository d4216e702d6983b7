import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeShell, flush } from '../test/fakeShell.js';
import { updaterPhase, updaterError, updaterVersion, updateSupport } from './windowStores.js';
import {
  runAutoBackupIfDue, runRetentionSweep, checkForUpdates, startAutoBackupSchedule,
  resetSchedulesForTest, BACKUP_BACKOFF_MS, BACKUP_STEP_MS,
} from './schedules.js';

const HOUR = 3_600_000;
let now;
const clock = () => now;

function backupShell(prefs, backup = () => null) {
  let stored = { autoBackupEnabled: true, autoBackupFolder: '/b', autoBackupIntervalHours: 24, lastAutoBackupAt: null, lastAutoBackupError: null, ...prefs };
  const shell = installFakeShell({
    get_desktop_prefs: () => stored,
    update_desktop_prefs: ({ prefs: p }) => (stored = p),
    run_automatic_backup: backup,
  });
  return { shell, prefs: () => stored, backups: () => shell.commands().filter((c) => c === 'run_automatic_backup').length };
}

beforeEach(() => {
  resetSchedulesForTest();
  now = 100 * HOUR;
  updaterPhase.set('idle');
  updaterError.set(null);
  updaterVersion.set(null);
});
afterEach(() => vi.useRealTimers());

describe('automatic backup', () => {
  it.each([
    ['due after the interval', { lastAutoBackupAt: 100 * HOUR - 24 * HOUR }, 1],
    ['not yet due', { lastAutoBackupAt: 100 * HOUR - 23 * HOUR }, 0],
    ['never run', {}, 1],
    ['interval 0 counts as 1 hour', { autoBackupIntervalHours: 0, lastAutoBackupAt: 99 * HOUR }, 1],
    ['switched off', { autoBackupEnabled: false }, 0],
    ['no folder', { autoBackupFolder: '' }, 0],
  ])('%s', async (_, prefs, runs) => {
    const b = backupShell(prefs);
    await runAutoBackupIfDue(clock);
    expect(b.backups()).toBe(runs);
    if (runs) expect(b.prefs()).toMatchObject({ lastAutoBackupAt: now, lastAutoBackupError: null });
  });

  it('a failure is recorded and holds further tries back for six hours', async () => {
    const b = backupShell({}, () => { throw 'disk full'; });
    await runAutoBackupIfDue(clock);
    expect(b.prefs()).toMatchObject({ lastAutoBackupAt: null, lastAutoBackupError: 'disk full' });
    now += BACKUP_BACKOFF_MS - 1;
    await runAutoBackupIfDue(clock);
    expect(b.backups()).toBe(1);
    now += 1;
    await runAutoBackupIfDue(clock);
    expect(b.backups()).toBe(2);
  });

  it('steps never overlap a running backup', async () => {
    vi.useFakeTimers();
    let finish;
    const b = backupShell({}, () => new Promise((r) => (finish = r)));
    startAutoBackupSchedule(clock);
    await vi.advanceTimersByTimeAsync(BACKUP_STEP_MS * 3);
    expect(b.backups()).toBe(1);
    finish(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(b.prefs().lastAutoBackupAt).toBe(now);
    await vi.advanceTimersByTimeAsync(BACKUP_STEP_MS);
    expect(b.backups()).toBe(1);
  });
});

describe('retention sweep', () => {
  it('reloads only when messages went, and never overlaps', async () => {
    let removed = 0;
    let release;
    const shell = installFakeShell({ apply_chat_retention: () => new Promise((r) => (release = () => r(removed))), list_chats: [] });
    const first = runRetentionSweep();
    await runRetentionSweep();
    release();
    await first;
    expect(shell.commands()).toEqual(['apply_chat_retention']);
    removed = 2;
    const second = runRetentionSweep();
    await flush();
    release();
    await second;
    expect(shell.commands()).toEqual(['apply_chat_retention', 'apply_chat_retention', 'list_chats']);
  });
});

describe('update check', () => {
  it.each([
    ['user check finds an update', false, () => ({ version: '0.8.0' }), ['available', '0.8.0', null]],
    ['user check finds none', false, () => null, ['uptodate', null, null]],
    ['user check fails', false, () => { throw 'offline'; }, ['error', null, 'offline']],
    ['background check fails silently', true, () => { throw 'offline'; }, ['idle', null, null]],
    ['background check finds none', true, () => null, ['idle', null, null]],
  ])('%s', async (_, background, answer, expected) => {
    installFakeShell({ 'plugin:updater|check': answer, get_update_support: { updater: true } });
    await checkForUpdates(background);
    expect([get(updaterPhase), get(updaterVersion), get(updaterError)]).toEqual(expected);
  });
  it.each([false, true])('a shell without an updater is never asked to check (background %s)', async (background) => {
    const shell = installFakeShell({ get_update_support: { updater: false, howUpdated: 'with the package manager' } });
    await checkForUpdates(background);
    await checkForUpdates(background);
    expect(shell.commands()).toEqual(['get_update_support']);
    expect([get(updaterPhase), get(updaterError), get(updateSupport)]).toEqual(['idle', null, { updater: false, howUpdated: 'with the package manager' }]);
  });
});
