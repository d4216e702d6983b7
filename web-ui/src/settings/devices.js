// Texts and rules of the devices panel, kept apart from its markup.
import { api, shell } from '../api/api.js';
import { failureText } from '../state/prompts.js';
import { reloadPeers } from '../state/reloads.js';
import { formatDateTime } from '../chats/format.js';

export const COPIED_MS = 1200;
export const CLIPBOARD_CLEAR_MS = 60_000;
const TRUST_FAILURE = 'Pairing credential was revoked or changed';

// The pairing JSON holds the shared secret: failures are reported by their
// text only, never with the payload. On success the clipboard is emptied
// when it still holds the pasted credential.
export async function addPeerFromText(text) {
  const trimmed = String(text ?? '').trim();
  try {
    await api.addPeer(trimmed);
  } catch (e) {
    return { ok: false, error: failureText(e, 'could not add peer') };
  }
  try {
    const clip = await shell.readClipboard();
    if (typeof clip === 'string' && clip.trim() === trimmed) await shell.writeClipboard('');
  } catch {
    // Leaving the clipboard as it is loses nothing.
  }
  try {
    await reloadPeers();
  } catch (e) {
    return { ok: true, error: failureText(e, 'could not add peer') };
  }
  return { ok: true, error: '' };
}

// Copies a slot's pairing JSON; a minute later the clipboard is emptied if
// it still holds exactly that text. Resolves to whether the copy worked.
export async function copyPairingJson(payloadJson, timers = globalThis) {
  try {
    await shell.writeClipboard(payloadJson);
  } catch {
    return false;
  }
  timers.setTimeout(async () => {
    try {
      if ((await shell.readClipboard()) === payloadJson) await shell.writeClipboard('');
    } catch {
      // Nothing to report: the copy was the user's own.
    }
  }, CLIPBOARD_CLEAR_MS);
  return true;
}

export function qrImageSrc(svg) {
  if (typeof svg !== 'string' || !svg.trim().startsWith('<svg')) return null;
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

export function newPairingLabel(uuid = globalThis.crypto.randomUUID()) {
  return 'New device ' + uuid.slice(0, 4).toUpperCase();
}

export const normalizeDeviceName = (name) => String(name ?? '').trim().toLowerCase();

export function shortDeviceId(id) {
  const short = String(id ?? '').toLowerCase().replace(/[^a-z0-9]/g, '').slice(0, 8);
  return short || 'unknown';
}

export const peerDisplayName = (peer) => peer.authenticatedName || peer.label;

export function duplicateDeviceNames(pairings, peers) {
  const seen = new Set();
  const dup = new Set();
  const names = [
    ...pairings.filter((inv) => inv.pairing.phoneId != null).map((inv) => inv.pairing.phoneName),
    ...peers.map(peerDisplayName),
  ];
  for (const name of names) {
    const key = normalizeDeviceName(name);
    if (!key) continue;
    if (seen.has(key)) dup.add(key);
    seen.add(key);
  }
  return dup;
}

export const hasDuplicateName = (dups, name) => dups.has(normalizeDeviceName(name));

export function connectedLabel(mode) {
  if (mode === 'localOnly') return 'Connected locally';
  if (mode === 'pearOnly') return 'Connected via Pear';
  return 'Connected';
}

const OUTCOMES = {
  accepted: ['Accepted', 'accepted'],
  rejected: ['Rejected', 'rejected'],
  timeout: ['Timed out', 'warned'],
  cancelled: ['Cancelled', 'warned'],
  'rate-limited': ['Rate-limited', 'rejected'],
  'discovery-off': ['Discovery off', 'rejected'],
  'bad-pubkey': ['Bad pubkey', 'rejected'],
  'server-error': ['Server error', 'warned'],
};

export function pairAttemptOutcome(outcome) {
  const known = Object.hasOwn(OUTCOMES, outcome) ? OUTCOMES[outcome] : null;
  return known ? { label: known[0], cls: known[1] } : { label: String(outcome ?? ''), cls: '' };
}

export function formatAttemptAge(t, now = Date.now()) {
  const age = now - t;
  if (!(age >= 60_000)) return 'just now';
  if (age < 3_600_000) return `${Math.floor(age / 60_000)}m ago`;
  if (age < 86_400_000) return `${Math.floor(age / 3_600_000)}h ago`;
  return `${Math.floor(age / 86_400_000)}d ago`;
}

export const isTrustFailure = (text) => typeof text === 'string' && text.includes(TRUST_FAILURE);

export function slotLine(slot, dups) {
  const paired = slot.phoneId != null;
  let line = '';
  if (paired && hasDuplicateName(dups, slot.phoneName)) line += `ID ${shortDeviceId(slot.phoneId)} ·`;
  line += ` Created ${formatDateTime(slot.createdAt)} `;
  if (slot.lastSeenAt != null) line += `· last synchronized ${formatDateTime(slot.lastSeenAt)}`;
  return line;
}

// Everything a peer card shows, from the peer and the live connection state.
export function peerCard(peer, { connected: connectedSet, errors, mode, dups }) {
  const connected = Boolean(peer.enabled) && connectedSet.has(peer.id);
  const error = Object.hasOwn(errors, peer.id) ? errors[peer.id] : null;
  const hasError = error != null;
  const trust = isTrustFailure(error);
  let line = '';
  if (peer.authenticatedName && peer.authenticatedName !== peer.label) line += `Device ${peer.authenticatedName} ·`;
  if (hasDuplicateName(dups, peerDisplayName(peer))) line += `Device ID ${shortDeviceId(peer.id)} ·`;
  line += ` ${peer.host}:${peer.port} `;
  if (peer.lastSeenAt != null) line += `· last synchronized ${formatDateTime(peer.lastSeenAt)}`;
  if (!peer.enabled) line += '· automatic sync paused';
  else if (!connected && peer.foregroundOnly) line += '· open Vyr and enable phone sync there';
  if (peer.enabled && hasError) line += `· ${error}`;

  let hint = null;
  if (peer.enabled && !connected && hasError) {
    hint = trust
      ? { error: true, text: 'Automatic retries are stopped because this is a trust failure. Remove the peer and pair again.' }
      : { error: false, text: 'If both devices are running, the network may block direct device traffic. Try a private LAN or hotspot.' };
  }

  let retry;
  if (!peer.enabled) retry = 'paused by user';
  else if (connected) retry = 'not retrying';
  else if (peer.nextRetryAt != null) retry = `scheduled ${formatDateTime(peer.nextRetryAt)}`;
  else if (trust) retry = 'stopped until re-pairing';
  else retry = 'not scheduled';

  const authAt = peer.lastAuthenticatedHost && peer.lastAuthenticatedPort
    ? `at ${peer.lastAuthenticatedHost}:${peer.lastAuthenticatedPort}` : '';
  const diagnostics = [
    `Last discovery: ${peer.lastDiscoveredAt != null ? formatDateTime(peer.lastDiscoveredAt) : 'never'}`,
    `Last authenticated: ${peer.lastAuthenticatedAt != null ? formatDateTime(peer.lastAuthenticatedAt) : 'never'} ${authAt}`,
    `Retry: ${retry}`,
    `Direct LAN: ${connected ? 'reachable'
      : hasError || peer.lastError ? 'possibly blocked; an offline peer looks the same' : 'not currently tested'}`,
  ];

  let chip;
  if (!peer.enabled) chip = 'Paused';
  else if (connected) chip = connectedLabel(mode);
  else if (hasError) chip = 'Connection error';
  else chip = 'Waiting to connect';

  return {
    connected,
    dotTitle: connected ? connectedLabel(mode) : 'Waiting to connect',
    line,
    hint,
    diagnostics,
    lastError: peer.lastError ?? null,
    chip,
  };
}
