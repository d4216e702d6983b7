// Message markup: parsing the composer's text into blocks and spans, and
// turning blocks back into markup for editing.

const FENCE = '```';
const TRAILING = /[.,!?;:\])]+$/;

export function plainSpan(text) {
  return {
    text,
    bold: false,
    italic: false,
    underline: false,
    strikethrough: false,
    color: null,
    link: null,
    inlineImage: null,
  };
}

export function safeLinkUrl(address) {
  if (typeof address !== 'string') return null;
  return /^https?:\/\//i.test(address) ? address : null;
}

// A bare address loses its trailing punctuation: "see https://x.org." links
// only the address.
export function trimAddress(match) {
  const run = match.match(TRAILING)?.[0] ?? '';
  return [match.slice(0, match.length - run.length), run];
}

const BARE = /https?:\/\/[^\s<]+/giy;
const BRACKET_TARGET = /\((https?:\/\/[^\s)]+)\)/iy;

// Next link in text from `from`: a bracketed label with an http(s) address,
// or a bare address, whichever starts first. Written as a scan rather than
// one regular expression because a run of unclosed "[" made that quadratic.
function nextLink(text, from) {
  let bracketFrom = from;
  for (let p = from; p < text.length; p++) {
    const c = text[p];
    if (c === '[' && p >= bracketFrom) {
      const close = text.indexOf(']', p + 1);
      if (close < 0) {
        bracketFrom = Infinity;
      } else if (close > p + 1) {
        BRACKET_TARGET.lastIndex = close + 1;
        const m = BRACKET_TARGET.exec(text);
        if (m) return { index: p, end: BRACKET_TARGET.lastIndex, label: text.slice(p + 1, close), address: m[1] };
        // Every "[" before the same "]" fails the same way.
        bracketFrom = close;
      }
    }
    if (c === 'h' || c === 'H') {
      BARE.lastIndex = p;
      const m = BARE.exec(text);
      if (m) return { index: p, end: p + m[0].length, bare: m[0] };
    }
  }
  return null;
}

export function splitLinks(spans) {
  const out = [];
  const piece = (span, text, link = null) => {
    if (text) out.push({ ...span, text, link });
  };
  for (const span of spans) {
    let at = 0;
    for (let m = nextLink(span.text, 0); m; m = nextLink(span.text, at)) {
      piece(span, span.text.slice(at, m.index));
      if (m.bare === undefined) {
        piece(span, m.label, m.address);
      } else {
        const [address, run] = trimAddress(m.bare);
        piece(span, address, address);
        piece(span, run);
      }
      at = m.end;
    }
    piece(span, span.text.slice(at));
  }
  return out.length ? out : [plainSpan('')];
}

export function parseInlineSpans(line) {
  const spans = [];
  let bold = false;
  let italic = false;
  let strike = false;
  let buffer = '';
  const flush = () => {
    if (!buffer) return;
    spans.push({ ...plainSpan(buffer), bold, italic, strikethrough: strike });
    buffer = '';
  };
  for (let i = 0; i < line.length; i++) {
    const two = line.slice(i, i + 2);
    if (two === '**') {
      flush();
      bold = !bold;
      i++;
    } else if (two === '~~') {
      flush();
      strike = !strike;
      i++;
    } else if (line[i] === '*') {
      const prev = i === 0 ? ' ' : line[i - 1];
      const next = i === line.length - 1 ? ' ' : line[i + 1];
      if ((!italic && next !== ' ') || (italic && prev !== ' ')) {
        flush();
        italic = !italic;
      } else {
        buffer += '*';
      }
    } else {
      buffer += line[i];
    }
  }
  flush();
  return splitLinks(spans.length ? spans : [plainSpan('')]);
}

export function parseRichText(markup) {
  const lines = String(markup ?? '').replace(/\r\n?/g, '\n').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const trimmed = line.replace(/^\s+/, '');
    if (trimmed.startsWith(FENCE)) {
      const indent = line.length - trimmed.length;
      const code = [];
      for (i++; i < lines.length && !lines[i].replace(/^\s+/, '').startsWith(FENCE); i++)
        code.push(lines[i].slice(indent));
      blocks.push({ type: 'CODE_BLOCK', spans: [plainSpan(code.join('\n'))] });
      continue;
    }
    const marker = [
      ['### ', 'HEADING3'],
      ['## ', 'HEADING2'],
      ['# ', 'HEADING1'],
      ['- ', 'BULLET_LIST'],
    ].find(([m]) => trimmed.startsWith(m));
    if (marker) {
      blocks.push({ type: marker[1], spans: parseInlineSpans(trimmed.slice(marker[0].length)) });
    } else if (trimmed !== '') {
      blocks.push({ type: 'PARAGRAPH', spans: parseInlineSpans(line) });
    }
  }
  return blocks;
}

export const blockText = (block) => (block?.spans ?? []).map((s) => s?.text ?? '').join('');

export function blocksToMarkup(message) {
  const prefix = { BULLET_LIST: '- ', HEADING1: '# ', HEADING2: '## ', HEADING3: '### ' };
  return (message?.content ?? [])
    .map((block) => {
      const text = blockText(block);
      if (block.type === 'CODE_BLOCK') return `${FENCE}\n${text}\n${FENCE}`;
      return (prefix[block.type] ?? '') + text;
    })
    .join('\n');
}

export function taskStateOf(block) {
  const text = blockText(block);
  if (text.startsWith('[x] ') || text.startsWith('[X] ')) return true;
  if (text.startsWith('[ ] ')) return false;
  return null;
}

export function stripTaskMarker(spans) {
  let cut = 4;
  const out = [];
  for (const span of spans) {
    if (cut >= span.text.length) {
      cut -= span.text.length;
      continue;
    }
    out.push(cut ? { ...span, text: span.text.slice(cut) } : span);
    cut = 0;
  }
  return out;
}

function selection(field) {
  const value = field.value ?? '';
  const s = field.selectionStart ?? value.length;
  const e = field.selectionEnd ?? s;
  return { value, s, e };
}

export function wrapSelection(field, before, after = before) {
  const { value, s, e } = selection(field);
  const next = value.slice(0, s) + before + value.slice(s, e) + after + value.slice(e);
  return s === e
    ? { value: next, selectionStart: s + before.length, selectionEnd: s + before.length }
    : { value: next, selectionStart: s + before.length, selectionEnd: e + before.length };
}

export function prefixSelectedLines(field, prefix) {
  const { value, s, e } = selection(field);
  const from = value.lastIndexOf('\n', s - 1) + 1;
  let to = value.indexOf('\n', e);
  if (to < 0) to = value.length;
  let added = 0;
  let firstGot = false;
  const lines = value.slice(from, to).split('\n').map((line, i) => {
    if (line.startsWith(prefix)) return line;
    added += prefix.length;
    if (i === 0) firstGot = true;
    return prefix + line;
  });
  return {
    value: value.slice(0, from) + lines.join('\n') + value.slice(to),
    selectionStart: s + (firstGot ? prefix.length : 0),
    selectionEnd: e + added,
  };
}

// Rendering pieces of one span: text with an optional safe link.
export function spanPieces(span) {
  const text = span?.text ?? '';
  if (span?.link) return [{ text, link: safeLinkUrl(span.link) }];
  const pieces = [];
  let at = 0;
  for (const m of text.matchAll(/https?:\/\/[^\s<]+/gi)) {
    if (m.index > at) pieces.push({ text: text.slice(at, m.index), link: null });
    const [address, run] = trimAddress(m[0]);
    pieces.push({ text: address, link: safeLinkUrl(address) });
    if (run) pieces.push({ text: run, link: null });
    at = m.index + m[0].length;
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at), link: null });
  return pieces;
}

// A colour from another device is used only when it is one plain colour
// value: nothing that could end the declaration or pull in a resource.
export function safeCssColor(value, supports = globalThis.CSS?.supports?.bind(globalThis.CSS)) {
  if (typeof value !== 'string') return null;
  const v = value.trim();
  if (!v || v.length > 64 || /[;{}<>\\"']|url\(|\/\*/i.test(v)) return null;
  if (supports) return supports('color', v) ? v : null;
  return /^(#[0-9a-f]{3,8}|[a-z]+|(rgb|rgba|hsl|hsla)\([0-9.,%\s/+-]+\))$/i.test(v) ? v : null;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// A data address is built only from base64 that checks.
export function dataUrl(mime, base64) {
  if (typeof base64 !== 'string' || !base64 || !BASE64.test(base64)) return null;
  return `data:${mime};base64,${base64}`;
}
