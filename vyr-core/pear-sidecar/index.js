// The Pear worker: one peer-to-peer node per device, spoken to in JSON lines on its
// standard streams (commands in, events out; see sync/pear/protocol.h).
//
// Environment (unset means the public network):
//   VYR_PEAR_BOOTSTRAP  comma-separated "host:port" bootstrap nodes
//   VYR_PEAR_HOST       address the node binds to
//   VYR_PEAR_PORT       port the node binds to
//   VYR_PEAR_TEST_WITHHOLD_HELLOS  (tests) number of first inbound connections that get no
//                       hello, so that the connecting side must retry
//
// On a connection each side sends length-prefixed records: [u32 length][u8 kind][payload],
// kind 0 = hello (sent by the accepting side as soon as it takes the connection), kind 1 =
// one text message. The connecting side reports "connected" only after the hello: an
// attempt without it within HELLO_WAIT_MS is destroyed and retried with a growing pause,
// so a first connect whose opening was lost still gets through.
import DHT from 'hyperdht'
import b4a from 'b4a'
import Pipe from 'bare-pipe'
import env from 'bare-env'

const HELLO_WAIT_MS = 2500
const RETRY_FIRST_MS = 100
const RETRY_MAX_MS = 2000
const CONNECT_BUDGET_MS = 15000 // below the system's 20 s wait for "connected"
const KIND_HELLO = 0
const KIND_TEXT = 1

const stdin = new Pipe(0)
const stdout = new Pipe(1)

let node = null
let server = null
let keyPair = null
let stopping = false
let allowed = new Set()
let nextId = 1
let withheldHellos = Number(env.VYR_PEAR_TEST_WITHHOLD_HELLOS || 0)
const connections = new Map() // id -> { socket, publicKey }
const attempts = new Map() // publicKey -> { cancelled, socket, timer }

function emit (event) {
  stdout.write(JSON.stringify(event) + '\n')
}

function bootstrapFromEnv () {
  const text = env.VYR_PEAR_BOOTSTRAP
  if (!text) return undefined
  return text.split(',').filter((s) => s !== '').map((entry) => {
    const at = entry.lastIndexOf(':')
    return { host: entry.slice(0, at), port: Number(entry.slice(at + 1)) }
  })
}

function seedBytes (seed) {
  // A seed made by the system is 32 bytes of base64; any other text is hashed to 32 bytes.
  let raw = null
  try { raw = b4a.from(seed, 'base64') } catch {}
  if (raw && raw.byteLength === 32 && b4a.toString(raw, 'base64') === seed) return raw
  return DHT.hash(b4a.from(seed, 'utf8'))
}

function record (kind, payload) {
  const out = b4a.allocUnsafe(5 + payload.byteLength)
  out.writeUInt32BE(payload.byteLength + 1, 0)
  out[4] = kind
  out.set(payload, 5)
  return out
}

// Splits a socket's bytes into records and calls onrecord(kind, payload) for each.
function recordReader (onrecord) {
  let pending = b4a.alloc(0)
  return (chunk) => {
    pending = pending.byteLength === 0 ? chunk : b4a.concat([pending, chunk])
    while (pending.byteLength >= 4) {
      const length = pending.readUInt32BE(0)
      if (length < 1 || pending.byteLength < 4 + length) break
      onrecord(pending[4], pending.subarray(5, 4 + length))
      pending = pending.subarray(4 + length)
    }
  }
}

function hex (key) {
  return b4a.toString(key, 'hex')
}

// Registers an open connection and relays its text records as "frame" events.
function adopt (socket, publicKey, client, onrecord) {
  const id = String(nextId++)
  connections.set(id, { socket, publicKey })
  let closed = false
  const finish = () => {
    if (closed) return
    closed = true
    connections.delete(id)
    if (!stopping) emit({ type: 'disconnected', id, publicKey })
  }
  socket.on('close', finish)
  socket.on('error', () => {})
  socket.on('end', () => socket.end())
  emit({ type: 'connected', id, publicKey, client })
  return (kind, payload) => {
    if (kind === KIND_TEXT) emit({ type: 'frame', id, data: b4a.toString(payload, 'base64') })
    else if (onrecord) onrecord(kind, payload)
  }
}

function onInbound (socket) {
  const publicKey = hex(socket.remotePublicKey)
  socket.on('error', () => {})
  if (withheldHellos > 0) {
    // Tests: this connection is never answered, as if its opening had been lost.
    withheldHellos--
    return
  }
  socket.write(record(KIND_HELLO, b4a.alloc(0)))
  // Every inbound peer is taken: the sync server's pairing handshake authenticates it.
  socket.on('data', recordReader(adopt(socket, publicKey, false)))
}

function connectOnce (publicKey, attempt) {
  return new Promise((resolve) => {
    const socket = node.connect(b4a.from(publicKey, 'hex'), { keyPair })
    attempt.socket = socket
    let settled = false
    let handler = null
    const settle = (outcome) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      resolve(outcome)
    }
    const timer = setTimeout(() => {
      socket.destroy()
      settle({ retry: true, message: 'no hello from peer' })
    }, HELLO_WAIT_MS)
    const read = recordReader((kind, payload) => {
      if (handler) return handler(kind, payload)
      if (kind !== KIND_HELLO) return
      if (attempt.cancelled || stopping) {
        socket.destroy()
        return settle({ cancelled: true })
      }
      settle({ connected: true })
      handler = adopt(socket, publicKey, true)
    })
    socket.on('data', (chunk) => read(chunk))
    socket.on('error', (err) => {
      if (settled) return
      settle({ retry: !isRefusal(err), message: err.message || String(err) })
    })
    socket.on('close', () => settle({ retry: true, message: 'connection closed before hello' }))
  })
}

function isRefusal (err) {
  return err && (err.code === 'PEER_CONNECTION_FAILED' || err.code === 'SERVER_ERROR' ||
    err.code === 'SERVER_INCOMPATIBLE')
}

async function connect (publicKey) {
  if (!allowed.has(publicKey)) {
    emit({ type: 'connection-error', publicKey, message: 'peer is not allowed' })
    return
  }
  if (!/^[0-9a-f]{64}$/.test(publicKey)) {
    emit({ type: 'connection-error', publicKey, message: 'invalid public key' })
    return
  }
  const previous = attempts.get(publicKey)
  if (previous) previous.cancelled = true
  const attempt = { cancelled: false, socket: null, timer: null }
  attempts.set(publicKey, attempt)
  const deadline = Date.now() + CONNECT_BUDGET_MS
  let pause = RETRY_FIRST_MS
  let last = 'connect failed'
  try {
    while (!attempt.cancelled && !stopping) {
      const outcome = await connectOnce(publicKey, attempt)
      if (outcome.connected || outcome.cancelled) return
      last = outcome.message
      if (!outcome.retry || Date.now() + pause >= deadline) break
      await new Promise((resolve) => { attempt.timer = setTimeout(resolve, pause) })
      pause = Math.min(pause * 2, RETRY_MAX_MS)
    }
    if (!attempt.cancelled && !stopping) emit({ type: 'connection-error', publicKey, message: last })
  } finally {
    if (attempts.get(publicKey) === attempt) attempts.delete(publicKey)
  }
}

function cancelConnect (publicKey) {
  const attempt = attempts.get(publicKey)
  if (!attempt) return
  attempt.cancelled = true
  clearTimeout(attempt.timer)
  if (attempt.socket) attempt.socket.destroy()
}

async function start (seed) {
  if (node) return
  const options = { bootstrap: bootstrapFromEnv() }
  if (env.VYR_PEAR_HOST) options.host = env.VYR_PEAR_HOST
  if (env.VYR_PEAR_PORT) options.port = Number(env.VYR_PEAR_PORT)
  node = new DHT(options)
  keyPair = DHT.keyPair(seedBytes(seed))
  server = node.createServer(onInbound)
  try {
    await server.listen(keyPair)
  } catch (err) {
    emit({ type: 'error', message: 'listen: ' + (err.message || String(err)) })
    return
  }
  emit({ type: 'ready', publicKey: hex(keyPair.publicKey) })
}

async function stop () {
  if (stopping) return
  stopping = true
  for (const publicKey of [...attempts.keys()]) cancelConnect(publicKey)
  for (const { socket } of connections.values()) socket.destroy()
  try {
    if (server) await server.close()
    if (node) await node.destroy()
  } catch {}
  stdout.end(JSON.stringify({ type: 'stopped' }) + '\n')
  stdout.on('finish', () => Bare.exit(0))
  stdout.on('close', () => Bare.exit(0))
}

function handle (line) {
  let cmd
  try {
    cmd = JSON.parse(line)
  } catch {
    emit({ type: 'error', message: 'invalid command line' })
    return
  }
  if (stopping || cmd === null || typeof cmd !== 'object') return
  switch (cmd.type) {
    case 'start':
      start(String(cmd.seed)).catch((err) => emit({ type: 'error', message: String(err) }))
      break
    case 'allow':
      allowed = new Set(Array.isArray(cmd.publicKeys) ? cmd.publicKeys.map(String) : [])
      break
    case 'connect':
      if (!node) emit({ type: 'connection-error', publicKey: cmd.publicKey, message: 'not started' })
      else connect(String(cmd.publicKey)).catch(() => {})
      break
    case 'cancel-connect':
      cancelConnect(String(cmd.publicKey))
      break
    case 'send': {
      const conn = connections.get(String(cmd.id))
      let bytes = null
      try { bytes = b4a.from(String(cmd.data), 'base64') } catch {}
      if (conn && bytes) conn.socket.write(record(KIND_TEXT, bytes))
      break
    }
    case 'close': {
      const conn = connections.get(String(cmd.id))
      if (conn) conn.socket.end()
      break
    }
    case 'stop':
      stop()
      break
  }
}

// Input lines; a long line arrives in many chunks, so only new bytes are searched.
let parts = []
stdin.on('data', (chunk) => {
  let from = 0
  let at
  while ((at = chunk.indexOf(10, from)) !== -1) {
    parts.push(chunk.subarray(from, at))
    const line = b4a.toString(parts.length === 1 ? parts[0] : b4a.concat(parts), 'utf8')
    parts = []
    from = at + 1
    const trimmed = line.endsWith('\r') ? line.slice(0, -1) : line
    if (trimmed !== '') handle(trimmed)
  }
  if (from < chunk.byteLength) parts.push(chunk.subarray(from))
})
// The system is gone or has closed our input: nothing can be asked of us any more.
stdin.on('end', () => stop())
stdin.on('error', () => stop())
emit({ type: 'booted' })
