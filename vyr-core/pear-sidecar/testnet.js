// Tests only: a small local bootstrap network. Prints "host:port" of its first node as one
// line once it is up, then runs until it is killed.
import createTestnet from '@hyperswarm/testnet'
import Pipe from 'bare-pipe'

const testnet = await createTestnet(3, { host: '127.0.0.1' })
const out = new Pipe(1)
out.write(testnet.bootstrap.map((b) => `${b.host}:${b.port}`).join(',') + '\n')
setInterval(() => {}, 1 << 30)
