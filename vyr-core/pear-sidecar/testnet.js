// Tests only: a small local bootstrap network. Writes "host:port" of its nodes (commas
// between) to the file named by its argument once it is up, then runs until it is killed.
import createTestnet from '@hyperswarm/testnet'
import fs from 'bare-fs'

const testnet = await createTestnet(3, { host: '127.0.0.1' })
const target = Bare.argv[Bare.argv.length - 1]
fs.writeFileSync(target + '.tmp', testnet.bootstrap.map((b) => `${b.host}:${b.port}`).join(',') + '\n')
fs.renameSync(target + '.tmp', target)
setInterval(() => {}, 1 << 30)
