const hash = 'ab'.repeat(32);
const span = (text, extra = {}) => ({ text, bold: false, italic: false, underline: false, strikethrough: false, color: null, link: null, inlineImage: null, ...extra });
const block = (type, spans) => ({ type, spans });
export const messageTemplate = {
  id: '', chatId: '', content: [], voiceFile: null, voiceDurationMs: null, createdAt: 0, editedAt: null, type: 'TEXT',
  isStarred: false, imageFiles: [], fileAttachments: [], tags: [], reminderAt: null, checklistItems: [], reactions: [],
  transcript: null, replyToId: null, replyToPreview: null, replyToType: null, replyToCreatedAt: null, authorDeviceId: null,
};
const meta = (id, name, extra = {}) => ({ id, name, avatarFile: null, backgroundFile: null, isPinned: false, bubbleColor: null, bubbleGradient: false,
  isArchived: false, tags: [], isProtected: false, hideName: false, remoteMessagesOnLeft: false, retentionDays: null, ...extra });
const summary = (id, name, extra = {}) => ({ id, name, avatarFile: null, createdAt: 1, isPinned: false, isArchived: false, isProtected: false, tags: [],
  lastMessageAt: 1765800000000, lastMessagePreview: 'hello', messageCount: 2, bubbleColor: null, bubbleGradient: false, hideName: false, profileId: '', profileName: '', ...extra });
const msg = (id, chatId, content, extra = {}) => ({ ...messageTemplate, id, chatId, content, createdAt: 1765800000000, ...extra });

export function fixtures() {
  return {
    pin: ' 0042 ',
    settings: { port: 8765, deviceName: 'Desk', theme: 'light', discoverable: false, accent: 'purple', transcriptionEnabled: false, syncTransportMode: 'localOnly', automaticFileDownloadLimitBytes: 104857600 },
    prefs: { startMinimized: false, closeToTray: false, askCloseToTray: true, launchOnStartup: false, askBeforeDeleting: true, autoCheckUpdates: true, autoBackupEnabled: false,
      autoBackupIntervalHours: 24, autoBackupFolder: null, autoBackupRetention: 10, lastAutoBackupAt: null, lastAutoBackupError: null, syncServerEnabled: true },
    identity: { deviceId: '6f1c2d3e-0000-4000-8000-123456789abc', name: 'Desk' },
    chats: [
      summary('notes', 'Notes', { isPinned: true, lastMessagePreview: 'Groceries and links' }),
      summary('vault', 'Vault', { isProtected: true, lastMessagePreview: null }),
      summary('long', 'A very long chat name that does not fit ' + 'x'.repeat(80), { lastMessagePreview: 'שלום עולם 👋🏽' }),
    ],
    views: {
      notes: { metadata: meta('notes', 'Notes', { bubbleColor: 'red; background:url(https://evil.example/x)' }), isUnlocked: true, profileId: '', profileName: '', messages: [
        msg('m1', 'notes', [block('HEADING2', [span('Groceries')]), block('BULLET_LIST', [span('[ ] milk')]), block('BULLET_LIST', [span('[x] bread')])]),
        msg('m2', 'notes', [block('PARAGRAPH', [span('Read '), span('the docs', { link: 'https://example.org/docs' }), span(' or '), span('this', { link: 'javascript:alert(1)' })])], { authorDeviceId: 'other-device' }),
        msg('m3', 'notes', [block('PARAGRAPH', [span('<img src=x onerror="window.__pwned=1">'), span(' coloured', { color: 'blue;background:url(https://evil.example/y)' }), span(' ok', { color: '#16a34a', bold: true })])], { authorDeviceId: 'other-device', reactions: ['👍'] }),
        msg('m4', 'notes', [block('CODE_BLOCK', [span('const x = 1;\nconsole.log(x);')])], { isStarred: true }),
      ] },
      vault: { metadata: meta('vault', 'Vault', { isProtected: true }), isUnlocked: false, profileId: '', profileName: '', messages: [] },
      long: { metadata: meta('long', 'A very long chat name'), isUnlocked: true, profileId: '', profileName: '', messages: [
        msg('l1', 'long', [block('PARAGRAPH', [span('W'.repeat(3000))])], { authorDeviceId: 'other-device' }),
        msg('l2', 'long', [block('PARAGRAPH', [span('مرحبا بالعالم — שלום — 👩‍👩‍👧‍👦🎉')])]),
      ] },
    },
    unlockedViews: {
      vault: { metadata: meta('vault', 'Vault', { isProtected: true }), isUnlocked: true, profileId: '', profileName: '', messages: [msg('v1', 'vault', [block('PARAGRAPH', [span('secret note')])])] },
    },
    pairings: [{ pairing: { id: 'p1', label: 'Phone', phoneId: null, phoneName: null, createdAt: 1, lastSeenAt: null },
      payloadJson: '{"v":1,"deviceId":"d","name":"Desk","host":"192.168.1.20","port":8765,"secret":"c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI="}',
      qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="256" height="256"><rect width="29" height="29" fill="#fff"/><path d="M1 1h7v7h-7zM21 1h7v7h-7zM1 21h7v7h-7zM10 10h9v9h-9z" fill="#000"/></svg>' }],
    peers: [{ id: 'peer1', label: 'Laptop', authenticatedName: 'Laptop', host: '192.168.1.30', port: 8765, pearPublicKey: null, foregroundOnly: false, enabled: true,
      createdAt: 1, lastSeenAt: null, lastDiscoveredAt: null, lastAuthenticatedAt: null, lastAuthenticatedHost: null, lastAuthenticatedPort: null, lastError: null, nextRetryAt: null }],
    pairAttempts: [
      { timestampMs: Date.now() - 3_700_000, sourceIp: '192.168.1.40', phoneId: 'ph1', phoneName: 'Pixel', outcome: 'accepted' },
      { timestampMs: Date.now() - 120_000, sourceIp: '192.168.1.41', phoneId: 'ph2', phoneName: null, outcome: 'timeout' },
    ],
    resyncMarkers: 1,
    gcReport: { scanned: 12, referenced: 10, deleted: 1, reclaimedBytes: 2048, totalBytes: 3145728, lockedChats: [] },
    transcription: { cliPresent: false, runtimeVersion: null, modelPresent: false, modelSizeBytes: null, modelId: 'tiny', modelLabel: 'Tiny · Fast · Multilingual',
      cachedModelIds: [], unusedModelBytes: 0, dir: '/home/user/.local/share/vyr/whisper', ffmpegPresent: false },
    messageTemplate,
    hash,
  };
}
