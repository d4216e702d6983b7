// One voice recording at a time. It lives outside the components so that it
// survives the composer being hidden (a chat switch, a locked chat) and goes
// to the chat where it started.
import { get, writable } from 'svelte/store';
import { activeChatId } from '../state/chatStores.js';
import { replyTarget } from '../state/messageStores.js';
import { markTranscribing, unmarkTranscribing, setTranscriptionError } from '../state/mediaStores.js';
import { settings } from '../state/settingsStores.js';
import { api } from '../api/api.js';
import { pickRecorderFormat, bytesToBase64, showSentMessage, takeReplyTarget, errorString } from './composer.js';

export const recording = writable(false);
export const recordingElapsed = writable(0);

let current = null; // { chatId, recorder, stream, chunks, startedAt, timer, discard, targetId }

export function isRecording() {
  return current !== null;
}

// While the recording's chat is open, its reply target is followed; after a
// switch (which clears the store) the last one seen still goes along.
replyTarget.subscribe((target) => {
  if (current && get(activeChatId) === current.chatId)
    current.targetId = target && target.chatId === current.chatId ? target.message.id : null;
});

function release(rec) {
  clearInterval(rec.timer);
  for (const track of rec.stream?.getTracks?.() ?? []) track.stop();
}

// `hooks`: isSending(), setSending(bool), setError(text), now(); the
// composer's view of the shared sending flag and error line.
export async function startVoiceRecording(chatId, hooks, media = globalThis.navigator?.mediaDevices, Recorder = globalThis.MediaRecorder) {
  if (!chatId || hooks.isSending() || current) return;
  hooks.setError(null);
  let stream;
  try {
    stream = await media.getUserMedia({ audio: true });
  } catch {
    hooks.setError('microphone permission denied');
    return;
  }
  if (current) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  const mimeType = pickRecorderFormat(Recorder?.isTypeSupported?.bind(Recorder));
  console.info('voice recording mimeType:', mimeType ?? '(browser default)');
  let recorder;
  try {
    recorder = mimeType ? new Recorder(stream, { mimeType }) : new Recorder(stream);
  } catch {
    for (const track of stream.getTracks()) track.stop();
    hooks.setError('microphone permission denied');
    return;
  }
  const target = get(replyTarget);
  const rec = {
    chatId, recorder, stream, chunks: [], startedAt: hooks.now(), timer: null, discard: false,
    targetId: target && target.chatId === chatId ? target.message.id : null,
  };
  recorder.ondataavailable = (e) => {
    if (e.data && e.data.size > 0) rec.chunks.push(e.data);
  };
  recorder.onstop = () => finish(rec, hooks);
  current = rec;
  recordingElapsed.set(0);
  rec.timer = setInterval(() => recordingElapsed.set(hooks.now() - rec.startedAt), 250);
  recorder.start();
  recording.set(true);
}

export function stopVoiceRecording() {
  if (current && current.recorder.state !== 'inactive') current.recorder.stop();
}

export function cancelVoiceRecording() {
  if (!current) return;
  current.discard = true;
  if (current.recorder.state !== 'inactive') current.recorder.stop();
  else finish(current, null);
}

async function finish(rec, hooks) {
  if (current !== rec) return;
  release(rec);
  current = null;
  recording.set(false);
  const durationMs = (hooks?.now() ?? Date.now()) - rec.startedAt;
  const blob = new Blob(rec.chunks, { type: rec.recorder.mimeType || 'audio/mp4' });
  rec.chunks = [];
  if (rec.discard || !hooks || blob.size === 0) return;
  hooks.setSending(true);
  try {
    const bytesB64 = bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
    const replyToId = get(activeChatId) === rec.chatId ? takeReplyTarget(rec.chatId) : rec.targetId;
    showSentMessage(rec.chatId);
    const messageId = await api.authorSendVoice(rec.chatId, bytesB64, durationMs, replyToId);
    autoTranscribe(rec.chatId, messageId);
  } catch (e) {
    hooks.setError(typeof e === 'string' ? e : e?.message || 'voice send failed');
  } finally {
    hooks.setSending(false);
  }
}

function autoTranscribe(chatId, messageId) {
  if (!get(settings)?.transcriptionEnabled) {
    console.info('auto-transcribe: disabled in settings, skipping');
    return;
  }
  if (!messageId) return;
  console.info('auto-transcribe: starting for', messageId);
  markTranscribing(messageId);
  api.authorTranscribeVoice(chatId, messageId).then(
    () => console.info('auto-transcribe: done for', messageId),
    (e) => {
      console.warn('auto-transcribe failed:', e);
      setTranscriptionError(messageId, errorString(e));
    },
  ).finally(() => unmarkTranscribing(messageId));
}
