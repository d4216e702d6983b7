export const themeChoices = [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']];

export const accentChoices = [
  ['purple', '#7c3aed', 'Purple'],
  ['blue', '#2563eb', 'Blue'],
  ['green', '#059669', 'Green'],
  ['pink', '#db2777', 'Pink'],
  ['orange', '#ea580c', 'Orange'],
  ['teal', '#0d9488', 'Teal'],
];

// The last chosen reaction stays; a ninth is dropped when the list is stored.
export function toggledReactions(list, emoji) {
  if (list.includes(emoji)) return list.length === 1 ? list : list.filter((e) => e !== emoji);
  return [...list, emoji];
}

export function updateStatus(phase, version) {
  switch (phase) {
    case 'checking': return { label: 'Checking…', disabled: true, install: false };
    case 'available': return { label: `v${version} is available`, disabled: false, install: true };
    case 'downloading': return { label: 'Downloading…', disabled: true, install: false };
    case 'uptodate': return { label: "You're on the latest version", disabled: false, install: false };
    case 'error': return { label: 'Check failed', disabled: false, install: false };
    default: return { label: 'Check for a new version', disabled: false, install: false };
  }
}
