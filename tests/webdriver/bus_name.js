// Holds a name on the session bus for as long as the returned connection stays open: the
// stand-in for a tray host, whose presence the window shell checks before it makes a tray.
// Speaks just enough of the bus protocol for that: EXTERNAL authentication, Hello and
// RequestName. Calls that arrive for the name are never answered.
import { createConnection } from 'node:net';

function busPath(address) {
  for (const part of String(address ?? '').split(';')) {
    if (!part.startsWith('unix:')) continue;
    const kv = Object.fromEntries(part.slice(5).split(',').map((s) => s.split('=')));
    if (kv.path) return kv.path;
    if (kv.abstract) return '\0' + kv.abstract;
  }
  throw new Error(`no unix session bus address in ${address}`);
}

class Writer {
  constructor() {
    this.buf = Buffer.alloc(0);
  }
  pad(n) {
    const extra = (n - (this.buf.length % n)) % n;
    this.buf = Buffer.concat([this.buf, Buffer.alloc(extra)]);
  }
  bytes(b) {
    this.buf = Buffer.concat([this.buf, b]);
  }
  u8(v) {
    this.bytes(Buffer.from([v]));
  }
  u32(v) {
    this.pad(4);
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v);
    this.bytes(b);
  }
  str(s) {
    const b = Buffer.from(s, 'utf8');
    this.u32(b.length);
    this.bytes(Buffer.concat([b, Buffer.from([0])]));
  }
  sig(s) {
    this.u8(s.length);
    this.bytes(Buffer.from(s + '\0', 'ascii'));
  }
}

let serial = 0;
function methodCall({ path, iface, member, dest, signature = '', body = (w) => w }) {
  const b = new Writer();
  body(b);
  const fields = [
    [1, 'o', path],
    [2, 's', iface],
    [3, 's', member],
    [6, 's', dest],
  ];
  if (signature) fields.push([8, 'g', signature]);
  const h = new Writer();
  h.bytes(Buffer.from('l'));
  h.u8(1); // method call
  h.u8(0);
  h.u8(1); // protocol version
  h.u32(b.buf.length);
  h.u32(++serial);
  const arr = new Writer();
  for (const [code, type, value] of fields) {
    arr.pad(8);
    arr.u8(code);
    arr.sig(type);
    if (type === 'g') arr.sig(value);
    else arr.str(value);
  }
  // The array's contents begin on an 8-byte boundary after its length (offset 16).
  h.u32(arr.buf.length);
  h.pad(8);
  h.bytes(arr.buf);
  h.pad(8);
  return Buffer.concat([h.buf, b.buf]);
}

// Resolves to {close()} once the bus confirmed the name is ours.
export function holdBusName(name, { address = process.env.DBUS_SESSION_BUS_ADDRESS, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = createConnection(busPath(address));
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`bus: no answer while taking ${name}`));
    }, timeoutMs);
    let stage = 'auth';
    let got = Buffer.alloc(0);
    const bus = { path: '/org/freedesktop/DBus', iface: 'org.freedesktop.DBus', dest: 'org.freedesktop.DBus' };
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    sock.on('connect', () => {
      const uid = Buffer.from(String(process.getuid())).toString('hex');
      sock.write(Buffer.concat([Buffer.from([0]), Buffer.from(`AUTH EXTERNAL ${uid}\r\n`)]));
    });
    sock.on('data', (chunk) => {
      got = Buffer.concat([got, chunk]);
      if (stage === 'auth') {
        const line = got.toString('latin1');
        if (!line.includes('\r\n')) return;
        if (!line.startsWith('OK ')) {
          clearTimeout(timer);
          sock.destroy();
          reject(new Error(`bus: authentication refused: ${line.trim()}`));
          return;
        }
        got = Buffer.alloc(0);
        stage = 'named';
        sock.write('BEGIN\r\n');
        sock.write(methodCall({ ...bus, member: 'Hello' }));
        sock.write(
          methodCall({
            ...bus,
            member: 'RequestName',
            signature: 'su',
            body: (w) => {
              w.str(name);
              w.u32(4); // do not queue: fail at once when someone else has it
            },
          }),
        );
        return;
      }
      // The replies themselves are not read: the caller checks the name's owner instead.
      if (stage === 'named') {
        stage = 'held';
        clearTimeout(timer);
        resolve({ close: () => sock.destroy() });
      }
    });
  });
}
