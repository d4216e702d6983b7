// The system context menu stays only where text is edited.
export function allowsContextMenu(target) {
  const el = target?.closest ? target : target?.parentElement;
  if (!el) return false;
  if (el.closest('input, textarea')) return true;
  return Boolean(el.isContentEditable);
}

export function installContextMenuRule(doc) {
  doc.addEventListener('contextmenu', (event) => {
    if (!allowsContextMenu(event.target)) event.preventDefault();
  });
}
