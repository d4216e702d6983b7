// Local speech transcription as the settings page drives it. The state lives
// as long as the settings page, whichever tab is shown.
import { writable, get } from 'svelte/store';
import { api } from '../api/api.js';
import { failureText, confirmAction } from '../state/prompts.js';

export const status = writable(null);
export const error = writable('');
export const busy = writable(false);
export const progress = writable(null);
export const stage = writable(null);
export const chosenModel = writable(null);
export const detailsOpen = writable(false);

export function resetTranscription() {
  status.set(null);
  error.set('');
  busy.set(false);
  progress.set(null);
  stage.set(null);
  chosenModel.set(null);
  detailsOpen.set(false);
}

export const qualities = [
  ['Fast', 'tiny', 'Fast uses Whisper Tiny.'],
  ['Balanced', 'base', 'Balanced uses Whisper Base.'],
  ['Accurate', 'small', 'Accurate uses Whisper Small.'],
];
export const modelDownloadSizes = { tiny: '75 MiB', base: '142 MiB', small: '466 MiB' };
export const baseId = (id) => String(id).split('.')[0];

export function platformOf(userAgent) {
  const ua = String(userAgent ?? '');
  if (ua.includes('Mac') || ua.includes('Darwin')) return 'mac';
  if (ua.includes('Linux') && !ua.includes('Android')) return 'linux';
  return 'windows';
}

export function platformFiles(platform) {
  const win = platform === 'windows';
  return {
    cli: win ? 'whisper-cli.exe' : 'whisper-cli',
    libExt: win ? '.dll' : platform === 'mac' ? '.dylib' : '.so',
    ffmpeg: win ? 'ffmpeg.exe' : 'ffmpeg',
  };
}

export function formatMegabytes(bytes) {
  if (!bytes) return '';
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export const chosenModelId = (chosen, st) => chosen ?? st?.modelId ?? 'tiny';
export const withQuality = (current, base) => base + (current.endsWith('.en') ? '.en' : '');
export const withLanguage = (current, englishOnly) => baseId(current) + (englishOnly ? '.en' : '');

export const isReady = (st) => Boolean(st?.cliPresent && st?.modelPresent);

// The builds that download and install the runtime themselves: Windows, and Linux with
// its own runtime archive.
export const automaticSetup = (platform) => platform === 'windows' || platform === 'linux';

export function setupHint(st, shownProgress, currentStage, platform) {
  if (isReady(st)) return { text: 'Ready · runs entirely on this device', ok: true };
  if (shownProgress) return { text: `Setting up ${currentStage === 'runtime' ? 'Whisper' : 'speech model'}…`, ok: false };
  if (!automaticSetup(platform)) return { text: 'Automatic setup is currently available on 64-bit Windows and Linux.', ok: false };
  if (platform === 'linux') return { text: 'Downloads the Whisper runtime for Linux, then the multilingual model (about 78 MB).', ok: false };
  return { text: 'Downloads Whisper and the multilingual model (about 78 MB).', ok: false };
}

// What the page says under a missing transcriber on Linux; null elsewhere (Windows has
// only the setup, other systems get the release page).
export function linuxRuntimeHint(platform) {
  if (platform !== 'linux') return null;
  const files = platformFiles(platform);
  return `Set up installs it, or extract the Whisper runtime archive for Linux into the folder above: ${files.cli} plus its sibling ${files.libExt} libraries.`;
}

export function progressText(p, currentStage) {
  let text = `${currentStage === 'runtime' ? 'Whisper runtime' : 'Speech model'} · ${formatMegabytes(p.written)}`;
  const percent = p.total ? Math.floor((p.written / p.total) * 100) : 0;
  if (p.total) text += ` / ${formatMegabytes(p.total)} (${percent}%)`;
  return { text, percent };
}

export async function refreshTranscriptionStatus() {
  try {
    status.set(await api.transcriptionStatus());
  } catch (e) {
    error.set(failureText(e, 'status probe failed'));
  }
}

export function onTranscriptionEvent(event) {
  if (!event || typeof event !== 'object') return;
  if (event.kind === 'download-progress') {
    progress.set({ written: Number(event.written) || 0, total: Number(event.total) || 0 });
    stage.set(event.stage ?? 'model');
  } else if (event.kind === 'download-complete') {
    progress.set(null);
    stage.set(null);
    refreshTranscriptionStatus();
  } else if (event.kind === 'download-error') {
    error.set(String(event.message ?? ''));
    progress.set(null);
    stage.set(null);
  }
}

// Probes, then subscribes; resolves to the function that ends the
// subscription.
export async function startTranscription() {
  await refreshTranscriptionStatus();
  return api.onTranscriptionEvent(onTranscriptionEvent);
}

async function busyRun(fallback, op, { clearError = true, download = null } = {}) {
  busy.set(true);
  if (clearError) error.set('');
  if (download) {
    stage.set(download.stage);
    progress.set({ written: 0, total: 0 });
  }
  let failed = false;
  try {
    await op();
  } catch (e) {
    failed = true;
    error.set(failureText(e, fallback));
  } finally {
    busy.set(false);
    if (download) {
      progress.set(null);
      stage.set(null);
    }
  }
  return !failed;
}

export async function runTranscriptionSetup() {
  if (get(busy)) return;
  await busyRun('setup failed', () => api.transcriptionSetup(), { download: { stage: null } });
  await refreshTranscriptionStatus();
}

export async function applyChosenModel() {
  const st = get(status);
  const id = chosenModelId(get(chosenModel), st);
  if (id === st?.modelId || get(busy)) return;
  if (!st || !(st.cachedModelIds ?? []).includes(id)) {
    const ok = await confirmAction(
      `Download ${id} (~${modelDownloadSizes[baseId(id)]}) and use it for transcription?`,
      { title: 'Download speech model', confirmLabel: 'Download' },
    );
    if (!ok) return;
  }
  await busyRun('model download failed', () => api.transcriptionSelectModel(id), { download: { stage: 'model' } });
  await refreshTranscriptionStatus();
  if (!get(error)) chosenModel.set(null);
}

export async function deleteSpeechModel() {
  if (get(busy)) return;
  const ok = await confirmAction('You will have to download this model again to use it.', {
    title: 'Delete speech model', confirmLabel: 'Delete', dangerous: true,
  });
  if (!ok) return;
  await busyRun('delete failed', async () => {
    await api.transcriptionDeleteModel();
    await refreshTranscriptionStatus();
  }, { clearError: false });
}

export async function removeUnusedSpeechModels() {
  const bytes = get(status)?.unusedModelBytes ?? 0;
  if (!bytes || get(busy)) return;
  const ok = await confirmAction(
    `Remove unused speech models and recover ${formatMegabytes(bytes)}? The active model will be kept.`,
    { title: 'Remove unused models', confirmLabel: 'Remove', dangerous: true },
  );
  if (!ok) return;
  await busyRun('cleanup failed', async () => {
    await api.transcriptionRemoveUnusedModels();
    await refreshTranscriptionStatus();
  });
}

export async function openSpeechFolder() {
  try {
    await api.transcriptionOpenFolder();
  } catch (e) {
    error.set(failureText(e, 'open folder failed'));
  }
}
