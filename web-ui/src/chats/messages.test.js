import { describe, it, expect } from 'vitest';
import {
  deviceColor, bubbleStyle, singleTag, canCopy, copyTextOf, toLocalDateTimeInput, fromLocalDateTimeInput, clampMenu,
} from './bubble.js';
import {
  mediaRefs, imageOfMessage, downloadLimit, isOverLimit, transferLine, voiceIdleText, voiceLabel, imageIdleText,
  fetchButtonText, fileNote, fileCardTooltip, saveFileName, formatPlaybackTime, waveformBars, playedFraction, isBarPlayed,
} from './media.js';

const H = 'ab'.repeat(32);
const H2 = 'cd'.repeat(32);

describe('bubble placement and colours', () => {
  it('one hue per device; no id is hue 0', () => {
    expect(deviceColor('dev-1')).toBe(deviceColor('dev-1'));
    expect([deviceColor(null), deviceColor('')]).toEqual(['hsl(0 65% 52%)', 'hsl(0 65% 52%)']);
    // "a" is 97; "ab" = 97*31+98 = 3105 -> 225; long ids wrap to 32 bits and stay in 0..359.
    expect([deviceColor('a'), deviceColor('ab')]).toEqual(['hsl(97 65% 52%)', 'hsl(225 65% 52%)']);
    expect(deviceColor('x'.repeat(500))).toMatch(/^hsl\((\d|[1-9]\d|[12]\d\d|3[0-5]\d) 65% 52%\)$/);
  });
  it.each([
    ['remote ignores the chat colour', { isRemote: true, authorDeviceId: 'a', color: '#f00', gradient: true }, { '--remote-device-color': 'hsl(97 65% 52%)' }],
    ['own plain colour', { isRemote: false, color: '#f00', gradient: false }, { background: '#f00' }],
    ['own gradient', { isRemote: false, color: '#f00', gradient: true },
      { background: 'linear-gradient(135deg, #f00, color-mix(in oklab, #f00 60%, var(--bubble-mine)))' }],
    ['own without colour', { isRemote: false, color: null, gradient: true }, {}],
  ])('%s', (_, input, expected) => expect(bubbleStyle(input)).toEqual(expected));
  it.each([[['todo'], 'todo'], [['a', 'b'], null], [['x'.repeat(17)], null], [['x'.repeat(16)], 'x'.repeat(16)], [[], null]])(
    'single tag of %j', (tags, expected) => expect(singleTag(tags)).toBe(expected));
});

describe('copy', () => {
  const text = { type: 'TEXT', content: [{ type: 'BULLET_LIST', spans: [{ text: 'milk', bold: true }] }], transcript: null };
  it.each([
    ['checklist lines', { type: 'CHECKLIST', checklistItems: [{ text: 'milk', checked: true }, { text: 'eggs', checked: false }] }, '[x] milk\n[ ] eggs'],
    ['text as markup', text, '- milk'],
    ['voice transcript', { type: 'VOICE', transcript: 'said this', content: [] }, 'said this'],
  ])('%s', (_, message, expected) => expect(copyTextOf(message)).toBe(expected));
  it.each([['TEXT', null, true], ['IMAGE', null, true], ['CHECKLIST', null, true], ['VOICE', null, false], ['VOICE', 'hi', true], ['FILE', null, false]])(
    '%s with transcript %j offers Copy: %s', (type, transcript, expected) => expect(canCopy({ type, transcript })).toBe(expected));
});

describe('reminder field and menu placement', () => {
  it('writes local time to the minute and reads it back', () => {
    const at = new Date(2026, 2, 29, 1, 30, 45).getTime();
    const text = toLocalDateTimeInput(at);
    expect(text).toBe('2026-03-29T01:30');
    expect(fromLocalDateTimeInput(text)).toBe(new Date(2026, 2, 29, 1, 30).getTime());
    expect([fromLocalDateTimeInput(''), fromLocalDateTimeInput('tomorrow')]).toEqual([null, null]);
  });
  it.each([
    ['near the bottom-right corner', [1190, 790], { left: 1200 - 170 - 8, top: 800 - 300 - 8 }],
    ['near the top-left corner', [3, 2], { left: 8, top: 8 }],
    ['in the middle', [400, 300], { left: 400, top: 300 }],
  ])('%s', (_, [x, y], expected) => expect(clampMenu(x, y, 170, 300, 1200, 800)).toEqual(expected));
});

describe('media references', () => {
  it('takes an inline image before attached images, and only the first file', () => {
    const m = {
      voiceFile: `voice/${H}.m4a`,
      content: [{ spans: [{ text: '' }, { text: '', inlineImage: `images/${H2}.jpg` }] }],
      imageFiles: [`images/${H}.jpg`],
      fileAttachments: [{ file: `files/${H}.bin`, name: 'a' }, { file: `files/${H2}.bin`, name: 'b' }],
    };
    expect(imageOfMessage(m)).toBe(`images/${H2}.jpg`);
    expect(mediaRefs(m)).toEqual({ voiceHash: H, imageHash: H2, file: m.fileAttachments[0], fileHash: H });
    expect(mediaRefs({ imageFiles: ['legacy.jpg'], content: [] }).imageHash).toBe(null);
  });
});

describe('transfer line', () => {
  it.each([
    ['cancelled', { failure: 'cancelled', label: 'Image' }, { kind: 'cancelled', text: 'Image · download cancelled' }],
    ['failed, failure wins over progress', { failure: 'peer gone', progress: { received: 1, total: 2 } }, { kind: 'failed', text: 'transfer failed (peer gone)' }],
    ['progress', { progress: { received: 512 * 1024, total: 2 * 1048576 }, label: 'Voice message' },
      { kind: 'progress', percent: 25, text: 'Voice message · 25% ', bytes: '(512.0 KB of 2.0 MB)' }],
    ['progress past the total caps at 100', { progress: { received: 9, total: 3 } }, { kind: 'progress', percent: 100, text: '100% ', bytes: '(9 B of 3 B)' }],
    ['unknown total', { progress: { received: 5, total: 0 } }, { kind: 'progress', percent: 0, text: '0% ', bytes: '(5 B of 0 B)' }],
    ['idle', { idleText: 'downloading…' }, { kind: 'idle', text: 'downloading…' }],
  ])('%s', (_, input, expected) => expect(transferLine(input)).toEqual(expected));
});

describe('what voice and image messages say', () => {
  it.each([
    [{ voiceDurationMs: 4600 }, 'Voice message · 5s · downloading…'],
    [{ voiceDurationMs: 0 }, 'Voice message · downloading…'],
    [{ missing: true, voiceDurationMs: 4600 }, 'Voice message · not on this device'],
    [{ removed: true, missing: true }, 'Voice message · removed from this device'],
    [{ removed: true, missing: true, unanswered: true }, 'Voice message · no connected device has it'],
  ])('voice %j', (state, expected) => expect(voiceIdleText(state)).toBe(expected));
  it('voice without a blob shows its duration', () => expect(voiceLabel(61400)).toBe('Voice message · 61s'));
  it.each([[{}, 'Image · downloading…'], [{ missing: true }, 'Image · not on this device'], [{ removed: true }, 'Image · removed from this device'],
    [{ missing: true, unanswered: true }, 'Image · no connected device has it']])(
    'image %j', (state, expected) => expect(imageIdleText(state)).toBe(expected));
  it.each([
    [{}, null],
    [{ missing: true }, 'Download anyway'],
    [{ failed: true }, 'Download anyway'],
    [{ removed: true, missing: true }, 'Download again'],
    [{ removed: true, requested: true }, 'Requested…'],
    [{ missing: true, unanswered: true }, 'Try again'],
    [{ missing: true, unanswered: true, requested: true }, 'Requested…'],
  ])('fetch button %j', (state, expected) => expect(fetchButtonText(state)).toBe(expected));
});

describe('file card', () => {
  const MiB = 1048576;
  it.each([
    ['150 MiB over the default limit', { sizeBytes: 150 * MiB, limit: downloadLimit(null) }, true, '150.0 MB  · above your 100.0 MB automatic download limit'],
    ['limit 0 asks for every file', { sizeBytes: 1, limit: downloadLimit({ automaticFileDownloadLimitBytes: 0 }) }, true, '1 B  · automatic downloads are set to Always ask'],
    ['under the limit', { sizeBytes: MiB, limit: 100 * MiB }, false, '1.0 MB '],
    ['unknown size never over', { sizeBytes: null, limit: 0 }, false, ' '],
    ['requested is not over', { sizeBytes: 150 * MiB, limit: 100 * MiB, requested: true }, false, '150.0 MB '],
    ['present is not over', { sizeBytes: 150 * MiB, limit: 100 * MiB, present: true }, false, '150.0 MB '],
  ])('%s', (_, state, over, note) => {
    const overLimit = isOverLimit(state);
    expect(overLimit).toBe(over);
    expect(fileNote(state.sizeBytes, overLimit, state.limit)).toBe(note);
  });
  it.each([
    [{ present: true, failed: true }, 'Save file'],
    [{ failed: true, overLimit: true }, 'Transfer failed — retry'],
    [{ overLimit: true }, 'Download anyway'],
    [{}, 'Downloading file'],
  ])('tooltip %j', (state, expected) => expect(fileCardTooltip(state)).toBe(expected));
  it.each([['a/b\\c:d*e?f"g<h>i|j.txt', 'a_b_c_d_e_f_g_h_i_j.txt'], ['', 'file'], [null, 'file'], ['report.pdf', 'report.pdf']])(
    'save name of %j', (name, expected) => expect(saveFileName(name)).toBe(expected));
});

describe('voice player', () => {
  it.each([[75.4, '1:15'], [3725, '62:05'], [0, '0:00'], [-1, '0:00'], [NaN, '0:00'], [Infinity, '0:00'], [9.99, '0:09']])(
    'time %s', (s, expected) => expect(formatPlaybackTime(s)).toBe(expected));
  it('the waveform comes from the message id alone and spans 25% to 99%', () => {
    const bars = waveformBars('msg-1');
    expect(bars).toHaveLength(30);
    expect(waveformBars('msg-1')).toEqual(bars);
    expect(waveformBars('msg-2')).not.toEqual(bars);
    const all = ['', 'a', 'msg-1', 'x'.repeat(300)].flatMap(waveformBars);
    expect(Math.min(...all)).toBeGreaterThanOrEqual(25);
    expect(Math.max(...all)).toBeLessThanOrEqual(99);
    // Empty id: F stays 0 for every bar.
    expect(waveformBars('')).toEqual(Array(30).fill(25));
  });
  it('bars play from the left as the position advances', () => {
    expect(playedFraction(5, 0)).toBe(0);
    expect(playedFraction(20, 10)).toBe(1);
    const played = (f) => Array.from({ length: 30 }, (_, z) => isBarPlayed(z, f)).filter(Boolean).length;
    expect([played(0), played(0.5), played(1)]).toEqual([0, 15, 30]);
  });
});
