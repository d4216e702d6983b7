import { describe, it, expect, beforeAll, afterAll, vi } from 'vitest';
import {
  formatListTime, formatDateTime, formatRelativeAge, messagePreviewText, previewOrTypeLabel,
  formatBytes, avatarInitials, avatarColor, avatarPalette, createAvatarLoader,
} from './format.js';

const H = 3_600_000;
const D = 24 * H;
const at = (...parts) => new Date(...parts).getTime();
const clock = (t) => new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
const weekday = (t) => new Date(t).toLocaleDateString(undefined, { weekday: 'short' });
const monthDay = (t) => new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });

describe('formatListTime picks clock, weekday or date', () => {
  const now = at(2026, 5, 15, 12, 0);
  it.each([
    ['absent', null, () => ''],
    ['zero', 0, () => ''],
    ['earlier today', at(2026, 5, 15, 0, 5), clock],
    ['23:59 yesterday', at(2026, 5, 14, 23, 59), weekday],
    ['6 days 23 hours ago', now - 6 * D - 23 * H, weekday],
    ['exactly 7 days ago', now - 7 * D, monthDay],
    ['two days ahead', now + 2 * D, weekday],
  ])('%s', (_, t, expected) => expect(formatListTime(t, now)).toBe(expected(t)));

  it('formatDateTime has a year and is empty for absent times', () => {
    expect(formatDateTime(at(2026, 0, 2, 3, 4))).toContain('2026');
    expect([formatDateTime(null), formatDateTime(0)]).toEqual(['', '']);
  });
});

describe('formatRelativeAge', () => {
  const now = at(2026, 5, 15, 12, 0);
  it.each([
    [null, ''],
    [at(2026, 5, 15, 8, 0), clock(at(2026, 5, 15, 8, 0))],
    [at(2026, 5, 14, 23, 0), 'Yesterday'],
    [at(2026, 5, 12, 9, 0), '3 days ago'],
    [at(2026, 5, 8, 12, 0), '1 week ago'],
    [now - 59 * D, '8 weeks ago'],
    [now - 60 * D, '1 month ago'],
    [at(2025, 6, 20), '10 months ago'],
    [at(2025, 5, 15), '1 year ago'],
    [at(2023, 5, 16), '2 years ago'],
  ])('%s -> %s', (t, expected) => expect(formatRelativeAge(t, now)).toBe(expected));
});

describe('day counts across a daylight-saving change', () => {
  const saved = process.env.TZ;
  beforeAll(() => (process.env.TZ = 'Europe/Berlin'));
  afterAll(() => (process.env.TZ = saved));
  it('a 23-hour day still counts as one day', () => {
    // Clocks went forward on 29 March 2026 in this zone.
    expect(formatRelativeAge(at(2026, 2, 28, 12), at(2026, 2, 31, 12))).toBe('3 days ago');
    expect(formatRelativeAge(at(2026, 2, 24, 12), at(2026, 2, 31, 12))).toBe('1 week ago');
  });
});

describe('message previews', () => {
  const m = (extra) => ({ type: 'TEXT', content: [], transcript: null, checklistItems: [], fileAttachments: [], ...extra });
  const para = (...texts) => ({ type: 'PARAGRAPH', spans: texts.map((text) => ({ text })) });
  it.each([
    ['checklist without items', m({ type: 'CHECKLIST' }), '0/0 '],
    ['checklist', m({ type: 'CHECKLIST', checklistItems: [{ text: 'milk', checked: false }, { text: 'eggs', checked: true }] }), '1/2 milk'],
    ['blocks joined by a blank, spans by nothing', m({ content: [para('a', 'b'), para(' c')] }), 'ab  c'],
    ['blank text falls back to the transcript', m({ type: 'VOICE', content: [para('  ')], transcript: 'said this' }), 'said this'],
    ['no text and no transcript', m({ type: 'VOICE' }), ''],
    ['file name cut to 100', m({ type: 'FILE', fileAttachments: [{ name: 'n'.repeat(150) }] }), 'n'.repeat(100)],
    ['file without attachment', m({ type: 'FILE' }), 'File'],
    ['long text cut, not trimmed', m({ content: [para(' ' + 'x'.repeat(120))] }), ' ' + 'x'.repeat(99)],
  ])('%s', (_, message, expected) => expect(messagePreviewText(message)).toBe(expected));

  it.each([
    ['', 'VOICE', 'Voice message'], [' \n', 'IMAGE', 'Photo'], [null, 'CHECKLIST', 'Checklist'], ['', 'FILE', 'File'],
    ['', 'TEXT', 'Message'], ['', undefined, 'Message'], [' hi ', 'VOICE', ' hi '],
  ])('previewOrTypeLabel(%j, %s)', (text, type, expected) => expect(previewOrTypeLabel(text, type)).toBe(expected));
});

describe('formatBytes', () => {
  it.each([
    [null, ''], [undefined, ''], [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5 * 1024 ** 3, '5120.0 MB'],
  ])('%s', (n, expected) => expect(formatBytes(n)).toBe(expected));
});

describe('avatar initials and colour', () => {
  it.each([
    ['   ', '·'], ['', '·'], [null, '·'], ['notes', 'NO'], ['n', 'N'], ['ab  cd ef', 'AC'], [' émile\tzola ', 'ÉZ'],
  ])('initials of %j', (name, expected) => expect(avatarInitials(name)).toBe(expected));

  // One character is what a reader sees as one: emoji with their modifiers and joiners,
  // a letter with its combining marks; scripts without case stay as written.
  it.each([
    ['Ideas 💡', 'I💡'],
    ['💡', '💡'],
    ['👋🏽hello', '👋🏽H'],
    ['👩‍👩‍👧 family', '👩‍👩‍👧F'],
    ['🇩🇪 Berlin', '🇩🇪B'],
    ['e\u0301mile zola', 'E\u0301Z'],
    ['नमस्ते दुनिया', 'नदु'],
    ['東京 タワー', '東タ'],
    ['שלום עולם', 'שע'],
    ['مرحبا', 'مر'],
    ['𝒜lpha 𝒷eta', '𝒜𝒷'],
  ])('initials of %j are whole characters', (name, expected) => expect(avatarInitials(name)).toBe(expected));

  describe('without a grapheme segmenter', () => {
    const segmenter = Object.getOwnPropertyDescriptor(Intl, 'Segmenter');
    let initials;
    beforeAll(async () => {
      Object.defineProperty(Intl, 'Segmenter', { ...segmenter, value: undefined });
      vi.resetModules();
      initials = (await import('./format.js')).avatarInitials;
    });
    afterAll(() => {
      Object.defineProperty(Intl, 'Segmenter', segmenter);
      vi.resetModules();
    });
    it.each([
      ['Ideas 💡', 'I💡'],
      ['💡💡💡', '💡💡'],
      ['e\u0301mile zola', 'EZ'],
      ['東京 タワー', '東タ'],
    ])('initials of %j are whole code points', (name, expected) => expect(initials(name)).toBe(expected));
  });

  it('colour hashes the untrimmed name into the palette', () => {
    expect(avatarColor('abc')).toBe('#1e88e5');
    expect(avatarColor(' abc ')).not.toBe(avatarColor('abc'));
    expect(avatarInitials(' abc ')).toBe(avatarInitials('abc'));
    // Long names overflow 32 bits many times over and still land in the palette.
    expect(avatarPalette).toContain(avatarColor('x'.repeat(10_000)));
  });
});

describe('avatar image loading', () => {
  function deferredReads() {
    const pending = new Map();
    const read = (hash) => new Promise((resolve, reject) => pending.set(hash, { resolve, reject }));
    return { read, pending };
  }

  it('a late answer for the replaced file never shows', async () => {
    const { read, pending } = deferredReads();
    const shown = [];
    const load = createAvatarLoader(read, (src) => shown.push(src));
    const first = load('a'.repeat(64));
    const second = load('b'.repeat(64));
    pending.get('b'.repeat(64)).resolve('QkJC');
    pending.get('a'.repeat(64)).resolve('QUFB');
    await Promise.all([first, second]);
    expect(shown.filter(Boolean)).toEqual(['data:image/jpeg;base64,QkJC']);
  });

  it.each([
    ['empty answer', (p) => p.resolve('')],
    ['null answer', (p) => p.resolve(null)],
    ['failure', (p) => p.reject('read blob: gone')],
    ['text that is not base64', (p) => p.resolve('"><x')],
  ])('%s leaves the initials', async (_, settle) => {
    const { read, pending } = deferredReads();
    const shown = [];
    const done = createAvatarLoader(read, (src) => shown.push(src))('c'.repeat(64));
    settle(pending.get('c'.repeat(64)));
    await done;
    expect(shown.every((s) => s === null)).toBe(true);
  });

  it('no hash asks nothing', async () => {
    let asked = 0;
    const shown = [];
    await createAvatarLoader(async () => asked++, (s) => shown.push(s))(null);
    expect([asked, shown]).toEqual([0, [null]]);
  });
});
