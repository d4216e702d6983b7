export function resolveTheme(settings, systemDark) {
  const theme = settings?.theme ?? 'system';
  if (theme === 'system') return systemDark ? 'dark' : 'light';
  return theme;
}

export function resolveAccent(settings) {
  return settings?.accent ?? 'purple';
}

export function statusTooltip(status, peerCount) {
  if (!peerCount) return status;
  return `${status} · ${peerCount} phone${peerCount === 1 ? '' : 's'} online`;
}
