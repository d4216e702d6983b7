import { api } from '../api/api.js';
import { failureText } from '../state/prompts.js';
import { reloadPeers } from '../state/loaders.js';

// The pairing JSON holds the shared secret: failures are reported by their
// text only, never with the payload.
export async function addPeerFromText(text) {
  try {
    await api.addPeer(String(text ?? '').trim());
  } catch (e) {
    return { ok: false, error: failureText(e, 'add device failed') };
  }
  await reloadPeers().catch(() => console.warn('reload peers failed'));
  return { ok: true, error: '' };
}

export function qrImageSrc(svg) {
  if (typeof svg !== 'string' || !svg.trim().startsWith('<svg')) return null;
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}
