// Rules of the composer that do not need the page.
import { get } from 'svelte/store';
import { replyTarget, sentFromHere } from '../state/messageStores.js';

export const imageExtensions = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'];

export const recorderFormats = ['audio/mp4;codecs=mp4a.40.2', 'audio/mp4', 'audio/webm;codecs=opus', 'audio/webm'];

// Name, extension and kind of a file chosen for sending.
export function attachmentOf(path) {
  const text = String(path ?? '');
  const name = text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1) || 'File';
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  return { name, ext, isImage: imageExtensions.includes(ext) };
}

export function formatRecordingTime(ms) {
  const w = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(w / 60)}:${String(w % 60).padStart(2, '0')}`;
}

export function pickRecorderFormat(isTypeSupported) {
  return recorderFormats.find((f) => {
    try {
      return isTypeSupported?.(f);
    } catch {
      return false;
    }
  }) ?? null;
}

// Standard base64 with padding, in slices so a long recording does not
// overflow the argument list.
export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// The last text message this device wrote (or one without an author id),
// which ArrowUp in an empty composer edits.
export function lastOwnTextMessage(messages, ownDeviceId) {
  for (let i = (messages?.length ?? 0) - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.type === 'TEXT' && (!m.authorDeviceId || m.authorDeviceId === ownDeviceId)) return m;
  }
  return null;
}

// The reply target is used up by the send that takes it, whether or not
// that send succeeds. A target picked in another chat never goes along.
// Said before each send: the list of `chatId` goes to its end to show the message.
export function showSentMessage(chatId) {
  sentFromHere.set({ chatId });
}

export function takeReplyTarget(chatId) {
  const target = get(replyTarget);
  replyTarget.set(null);
  return target && target.chatId === chatId ? target.message.id : null;
}

export function errorString(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
