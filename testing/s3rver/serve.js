// Starts the S3-compatible test server on 127.0.0.1.
//   node serve.js PORT DATA_DIR BUCKET [BUCKET...]
// Prints "ready <port>" on standard output once it listens; stops on SIGTERM.
'use strict'
const S3rver = require('@20minutes/s3rver')

const [port, directory, ...buckets] = process.argv.slice(2)
if (!port || !directory) {
  console.error('usage: node serve.js PORT DATA_DIR BUCKET...')
  process.exit(2)
}

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
})

server.run().then(
  (address) => {
    process.stdout.write(`ready ${address.port}\n`)
  },
  (err) => {
    console.error(`s3rver failed to start: ${err.message}`)
    process.exit(1)
  },
)

process.on('SIGTERM', () => {
  server.close().finally(() => process.exit(0))
})
