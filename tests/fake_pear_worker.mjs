// A stand-in for the Pear worker in process tests: it speaks the worker's line protocol on
// its standard streams and misbehaves as FAKE_PEAR_MODE asks.
//   ready        answers start with booted and ready (key: sha256 of the seed), stop with
//                stopped and an exit (the default)
//   never        booted, never ready          slow     ready after FAKE_PEAR_DELAY_MS
//   error        error before ready           stopped  stopped before ready
//   exit         exits at once (code 3)       garbage  a line that is no JSON, then ready
//   empty        an empty line, then ready    nonutf8  a line that is not UTF-8
//   ignore-stop  ready, ignores stop          deaf     ready, then stops reading stdin
//   stderr       three stderr lines ("first", "", "third"), then ready
//   script       plays FAKE_PEAR_PLAY's lines to stdout after start
// With FAKE_PEAR_RECORD set, every stdin line is appended to that file; with FAKE_PEAR_PID
// set, the worker writes its process id there first.
import { createHash } from 'node:crypto'
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs'
import { createInterface } from 'node:readline'

const mode = process.env.FAKE_PEAR_MODE ?? 'ready'
const record = process.env.FAKE_PEAR_RECORD
if (process.env.FAKE_PEAR_PID) writeFileSync(process.env.FAKE_PEAR_PID, String(process.pid))
const out = (obj) => process.stdout.write(typeof obj === 'string' ? obj : JSON.stringify(obj) + '\n')

if (mode === 'exit') process.exit(3)

const input = createInterface({ input: process.stdin })
let deafened = false

function ready (seed) {
  out({ type: 'booted' })
  out({ type: 'ready', publicKey: createHash('sha256').update(seed).digest('hex') })
}

function onStart (seed) {
  switch (mode) {
    case 'never': out({ type: 'booted' }); break
    case 'slow': setTimeout(() => ready(seed), Number(process.env.FAKE_PEAR_DELAY_MS ?? 500)); break
    case 'error': out({ type: 'error', message: 'fake worker failed' }); break
    case 'stopped': out({ type: 'stopped' }); break
    case 'garbage': out('garbage\n'); ready(seed); break
    case 'empty': out('\n'); ready(seed); break
    case 'nonutf8': process.stdout.write(Buffer.from([0xff, 0xfe, 0x0a])); break
    case 'stderr':
      process.stderr.write('first\n\nthird\n')
      ready(seed)
      break
    case 'deaf':
      ready(seed)
      deafened = true
      input.close()
      process.stdin.pause()
      break
    case 'script':
      for (const line of readFileSync(process.env.FAKE_PEAR_PLAY, 'utf8').split('\n')) {
        if (line !== '') out(line + '\n')
      }
      break
    default: ready(seed)
  }
}

input.on('line', (line) => {
  if (deafened) return
  if (record) appendFileSync(record, line + '\n')
  let cmd
  try { cmd = JSON.parse(line) } catch { return }
  if (cmd.type === 'start') onStart(cmd.seed)
  if (cmd.type === 'stop' && mode !== 'ignore-stop') {
    out({ type: 'stopped' })
    process.exit(0)
  }
})
// Keeps a deaf or ignoring worker alive until it is killed.
setInterval(() => {}, 1 << 30)
