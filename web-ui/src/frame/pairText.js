export function formatSafetyCode(code) {
  const text = String(code ?? '');
  return text.length > 3 ? `${text.slice(0, 3)} ${text.slice(3)}` : text;
}
