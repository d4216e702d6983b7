// The page's one table of interface commands. Each member fixes the command
// name and argument keys, fills defaults (optional keys are sent as null,
// never omitted) and returns the shell's promise unchanged.
import * as transport from './transport.js';

export function createApi({ invoke, listen }) {
  const call = (cmd, args = {}) => invoke(cmd, args);
  return {
    listChats: () => call('list_chats'),
    // With `newest`, only the chat's newest messages, and `olderMessages` counting the rest;
    // with `around` too, as many messages around that one, and `newerMessages` counting the
    // ones after them.
    getChat: (chatId, newest, around) => call('get_chat',
      newest === undefined ? { chatId } : around === undefined ? { chatId, newest } : { chatId, newest, around }),
    listPairings: () => call('list_pairings'),
    createPairing: (label) => call('create_pairing', { label }),
    deletePairing: (id) => call('delete_pairing', { id }),
    replacePairing: (id) => call('replace_pairing', { id }),
    addPeer: (payloadJson) => call('add_peer', { payloadJson }),
    listPeers: () => call('list_peers'),
    setPeerEnabled: (id, enabled) => call('set_peer_enabled', { id, enabled }),
    deletePeer: (id) => call('delete_peer', { id }),
    getSettings: () => call('get_settings'),
    updateSettings: (settings) => call('update_settings', { settings }),
    getDesktopPrefs: () => call('get_desktop_prefs'),
    // Whether the shell can check for updates (`updater`), else how the build is updated (`howUpdated`).
    getUpdateSupport: () => call('get_update_support'),
    updateDesktopPrefs: (prefs) => call('update_desktop_prefs', { prefs }),
    listLanIps: () => call('list_lan_ips'),
    setAdvertisedHost: (host) => call('set_advertised_host', { host }),
    getAdvertisedHost: () => call('get_advertised_host'),
    getDeviceIdentity: () => call('get_device_identity'),
    getServerStatus: () => call('get_server_status'),
    onSyncEvent: (handler) => listen('sync-event', handler),
    authorSendText: (chatId, text, replyToId = null) =>
      call('author_send_text', { chatId, text, replyToId }),
    authorToggleStar: (chatId, messageId) => call('author_toggle_star', { chatId, messageId }),
    authorToggleReaction: (chatId, messageId, emoji) =>
      call('author_toggle_reaction', { chatId, messageId, emoji }),
    authorEditBlocks: (chatId, messageId, blocks) =>
      call('author_edit_text', { chatId, messageId, blocks }),
    authorDeleteMessage: (chatId, messageId) =>
      call('author_delete_message', { chatId, messageId }),
    authorSendImage: (chatId, sourcePath, replyToId = null) =>
      call('author_send_image', { chatId, sourcePath, replyToId }),
    authorSendFile: (chatId, sourcePath, displayName, replyToId = null) =>
      call('author_send_file', { chatId, sourcePath, displayName, replyToId }),
    authorSendVoice: (chatId, bytesB64, durationMs, replyToId = null) =>
      call('author_send_voice', { chatId, bytesB64, durationMs, replyToId }),
    authorTranscribeVoice: (chatId, messageId) =>
      call('author_transcribe_voice', { chatId, messageId }),
    authorSendChecklist: (chatId, items, replyToId = null) =>
      call('author_send_checklist', { chatId, items, replyToId }),
    authorSetReminder: (chatId, messageId, reminderAt = null) =>
      call('author_set_reminder', { chatId, messageId, reminderAt }),
    authorSetChatAvatar: (chatId, sourcePath) =>
      call('author_set_chat_avatar', { chatId, sourcePath }),
    authorSetChatBackground: (chatId, sourcePath) =>
      call('author_set_chat_background', { chatId, sourcePath }),
    authorClearChatAvatar: (chatId) => call('author_clear_chat_avatar', { chatId }),
    authorClearChatBackground: (chatId) => call('author_clear_chat_background', { chatId }),
    authorToggleChecklistItem: (chatId, messageId, itemId) =>
      call('author_toggle_checklist_item', { chatId, messageId, itemId }),
    authorToggleTextChecklistBlock: (chatId, messageId, blockIndex) =>
      call('author_toggle_text_checklist_block', { chatId, messageId, blockIndex }),
    authorUpdateChatMeta: (chatId, changes = {}) =>
      call('author_update_chat_meta', {
        chatId,
        name: changes.name ?? null,
        isPinned: changes.isPinned ?? null,
        isArchived: changes.isArchived ?? null,
        tags: changes.tags ?? null,
        remoteMessagesOnLeft: changes.remoteMessagesOnLeft ?? null,
        retentionDays: changes.retentionDays ?? null,
      }),
    authorCreateChat: (name, profileId, profileName) =>
      call('author_create_chat', { name, profileId, profileName }),
    authorDeleteChat: (chatId) => call('author_delete_chat', { chatId }),
    authorSendMessage: (chatId, content, replyToId = null) =>
      call('author_send_message', { chatId, content, replyToId }),
    readBlob: (hash, mediaType) => call('read_blob', { hash, mediaType }),
    blobExists: (hash, mediaType) => call('blob_exists', { hash, mediaType }),
    downloadBlobAnyway: (hash, mediaType = 'file') =>
      call('download_blob_anyway', { hash, mediaType }),
    cancelBlobDownload: (hash, mediaType = 'file') =>
      call('cancel_blob_download', { hash, mediaType }),
    applyChatRetention: () => call('apply_chat_retention'),
    forceFullResync: () => call('force_full_resync'),
    scrubDeletedMessageContent: () => call('scrub_deleted_message_content'),
    blobEvicted: (hash, mediaType) => call('blob_evicted', { hash, mediaType }),
    evictBlob: (hash, mediaType) => call('evict_blob', { hash, mediaType }),
    collectUnusedBlobs: (dryRun) => call('collect_unused_blobs', { dryRun }),
    saveBlob: (hash, mediaType, dest) => call('save_blob', { hash, mediaType, dest }),
    imageView: (hash) => call('image_view', { hash }),
    saveImage: (hash, dest) => call('save_image', { hash, dest }),
    copyImage: (hash) => call('copy_image', { hash }),
    exportBackup: (destPath) => call('export_backup', { destPath }),
    runAutomaticBackup: () => call('run_automatic_backup'),
    importBackup: (srcPath) => call('import_backup', { srcPath }),
    purgeChatTombstones: () => call('purge_chat_tombstones'),
    unlockChat: (chatId, pin) => call('unlock_chat', { chatId, pin }),
    lockChat: (chatId) => call('lock_chat', { chatId }),
    protectChat: (chatId, pin) => call('protect_chat', { chatId, pin }),
    changeChatPin: (chatId, oldPin, newPin) => call('change_chat_pin', { chatId, oldPin, newPin }),
    transcriptionStatus: () => call('transcription_status'),
    transcriptionSetup: () => call('transcription_setup'),
    transcriptionSelectModel: (modelId) => call('transcription_select_model', { modelId }),
    transcriptionRemoveUnusedModels: () => call('transcription_remove_unused_models'),
    transcriptionDownloadModel: () => call('transcription_download_model'),
    transcriptionDeleteModel: () => call('transcription_delete_model'),
    transcriptionOpenFolder: () => call('transcription_open_folder'),
    pairAccept: (sessionId, label) => call('pair_accept', { sessionId, label }),
    pairReject: (sessionId) => call('pair_reject', { sessionId }),
    listPairAttempts: () => call('list_pair_attempts'),
    onTranscriptionEvent: (handler) => listen('transcription-event', handler),
  };
}

export const api = createApi(transport);

// The shell's own operations, called directly by the screens that need them.
export const shell = {
  openDialog: (options) => transport.invoke('plugin:dialog|open', { options }),
  saveDialog: (options) => transport.invoke('plugin:dialog|save', { options }),
  writeClipboard: (text) => transport.invoke('plugin:clipboard-manager|write_text', { text }),
  readClipboard: () => transport.invoke('plugin:clipboard-manager|read_text', {}),
  openLink: (path) => transport.invoke('plugin:shell|open', { path }),
  checkUpdate: () => transport.invoke('plugin:updater|check', {}),
  downloadAndInstall: (rid, onEvent) =>
    transport.invoke('plugin:updater|download_and_install', { onEvent, rid }),
  restart: () => transport.invoke('plugin:process|restart', {}),
  appVersion: () => transport.invoke('plugin:app|version', {}),
  notificationGranted: () => transport.invoke('plugin:notification|is_permission_granted', {}),
  onCloseRequested: (handler) => transport.listen('close-requested', handler),
};

// The page's own window, labelled "main".
const windowCall = (name, args = {}) => transport.invoke(`plugin:window|${name}`, args);
export const appWindow = {
  isMaximized: () => windowCall('is_maximized'),
  isFocused: () => windowCall('is_focused'),
  minimize: () => windowCall('minimize'),
  toggleMaximize: () => windowCall('toggle_maximize'),
  close: () => windowCall('close'),
  hide: () => windowCall('hide'),
  destroy: () => windowCall('destroy'),
  startDragging: () => windowCall('start_dragging'),
  internalToggleMaximize: () => windowCall('internal_toggle_maximize'),
  startResizeDragging: (value) => windowCall('start_resize_dragging', { value }),
};

const HASH_RE = /^[0-9a-f]{64}$/;

// "images/<hash>.jpg" and the like -> the blob hash, or null.
export function blobHashFromFileName(ref) {
  if (!ref || typeof ref !== 'string') return null;
  const last = ref.slice(ref.lastIndexOf('/') + 1);
  const dot = last.indexOf('.');
  const stem = dot < 0 ? last : last.slice(0, dot);
  return HASH_RE.test(stem) ? stem : null;
}
