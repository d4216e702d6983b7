import { describe, it, expect } from 'vitest';
import { parseRichText, parseInlineSpans, blocksToMarkup, wrapSelection, prefixSelectedLines, safeLinkUrl, spanPieces, taskStateOf, stripTaskMarker, plainSpan } from './richtext.js';

const brief = (spans) => spans.map((s) => [s.text, (s.bold ? 'b' : '') + (s.italic ? 'i' : '') + (s.strikethrough ? 's' : ''), s.link]);

describe('inline spans', () => {
  it.each([
    ['**one** *two*', [['one', 'b', null], [' ', '', null], ['two', 'i', null]]],
    ['a * b', [['a * b', '', null]]],
    ['2*3*4', [['2', '', null], ['3', 'i', null], ['4', '', null]]],
    ['**never closed', [['never closed', 'b', null]]],
    ['~~gone~~ ok', [['gone', 's', null], [' ok', '', null]]],
    ['see https://x.org.', [['see ', '', null], ['https://x.org', '', 'https://x.org'], ['.', '', null]]],
    ['(https://x.org/a)', [['(', '', null], ['https://x.org/a', '', 'https://x.org/a'], [')', '', null]]],
    ['[site](https://x.org)', [['site', '', 'https://x.org']]],
    ['[bad](javascript:alert(1))', [['[bad](javascript:alert(1))', '', null]]],
    ['', [['', '', null]]],
  ])('%j', (line, expected) => expect(brief(parseInlineSpans(line))).toEqual(expected));
});

describe('blocks', () => {
  const types = (md) => parseRichText(md).map((b) => [b.type, b.spans.map((s) => s.text).join('')]);
  it.each([
    ['# H\n## H2\n### H3\n- item\n#nope\n-nope', [['HEADING1', 'H'], ['HEADING2', 'H2'], ['HEADING3', 'H3'], ['BULLET_LIST', 'item'], ['PARAGRAPH', '#nope'], ['PARAGRAPH', '-nope']]],
    ['a\r\n   \r\nb', [['PARAGRAPH', 'a'], ['PARAGRAPH', 'b']]],
    ['x\n```', [['PARAGRAPH', 'x'], ['CODE_BLOCK', '']]],
    ['  ```js\n  a\nXYb\n  ```\nafter', [['CODE_BLOCK', 'a\nb'], ['PARAGRAPH', 'after']]],
    ['- a\n- b', [['BULLET_LIST', 'a'], ['BULLET_LIST', 'b']]],
  ])('%j', (md, expected) => expect(types(md)).toEqual(expected));

  it('task markers in any block type, stripped across spans', () => {
    const [bullet, para] = parseRichText('- [ ] open\n[x] done');
    expect([taskStateOf(bullet), taskStateOf(para)]).toEqual([false, true]);
    expect(stripTaskMarker([plainSpan('[x'), plainSpan('] do'), plainSpan('ne')]).map((s) => s.text)).toEqual(['do', 'ne']);
  });

  it('markup round trip drops styles and link addresses', () => {
    const content = parseRichText('**bold** [l](https://a.b)\n- x\n```\ncode\n```');
    expect(blocksToMarkup({ content })).toBe('bold l\n- x\n```\ncode\n```');
  });
});

describe('editing helpers', () => {
  it.each([
    [{ value: 'abc', selectionStart: 1, selectionEnd: 2 }, '**', { value: 'a**b**c', selectionStart: 3, selectionEnd: 4 }],
    [{ value: 'abc', selectionStart: 3, selectionEnd: 3 }, '*', { value: 'abc**', selectionStart: 4, selectionEnd: 4 }],
  ])('wrapSelection %#', (field, m, expected) => expect(wrapSelection(field, m)).toEqual(expected));

  it('prefixes only lines that lack the prefix', () => {
    const field = { value: 'a\n- b\nc', selectionStart: 0, selectionEnd: 7 };
    expect(prefixSelectedLines(field, '- ')).toEqual({ value: '- a\n- b\n- c', selectionStart: 2, selectionEnd: 11 });
    expect(prefixSelectedLines({ value: '- x', selectionStart: 2, selectionEnd: 2 }, '- ')).toEqual({ value: '- x', selectionStart: 2, selectionEnd: 2 });
  });
});

describe('links stay safe', () => {
  it.each([['https://a.b', 'https://a.b'], ['HTTP://A.B', 'HTTP://A.B'], ['javascript:alert(1)', null], ['file:///etc/passwd', null], ['vyr://localhost/x', null], [null, null]])(
    'safeLinkUrl(%s)', (a, e) => expect(safeLinkUrl(a)).toBe(e));
  it('a span link of another scheme renders as text', () => {
    expect(spanPieces({ text: 'click', link: 'javascript:alert(1)' })).toEqual([{ text: 'click', link: null }]);
    expect(spanPieces({ text: 'go https://a.b!', link: null })).toEqual([{ text: 'go ', link: null }, { text: 'https://a.b', link: 'https://a.b' }, { text: '!', link: null }]);
  });
  it('long unbalanced markup parses (a freeze would hit the test time-out)', () => {
    const md = '*'.repeat(20000) + ' ' + '['.repeat(20000) + 'x'.repeat(50000) + ' https://' + 'a'.repeat(20000);
    const blocks = parseRichText(md);
    expect(blocks).toHaveLength(1);
    expect(blocks[0].spans.map((s) => s.text).join('')).toContain('x'.repeat(50000));
  });
});
