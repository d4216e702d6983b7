// Sets style properties one by one through the style object, so a value can
// never add a declaration of its own.
export function cssProps(node, props) {
  let current = {};
  const apply = (next = {}) => {
    for (const key of Object.keys(current)) if (next[key] == null) node.style.removeProperty(key);
    for (const [key, value] of Object.entries(next))
      if (value != null) node.style.setProperty(key, String(value));
    current = { ...next };
  };
  apply(props);
  return { update: apply };
}

export function spanStyle(span, color) {
  const deco = [span?.underline && 'underline', span?.strikethrough && 'line-through']
    .filter(Boolean)
    .join(' ');
  return {
    'font-weight': span?.bold ? '700' : null,
    'font-style': span?.italic ? 'italic' : null,
    'text-decoration': deco || null,
    color,
  };
}
