// Starts the S3-compatible test server on 127.0.0.1.
//   node serve.js PORT DATA_DIR BUCKET [BUCKET...]
// Prints "ready <port>" on standard output once it listens; stops on SIGTERM.
//
// The server is s3rver, which checks only the access key of a signature
// version 4 request; the check below verifies the signature itself (header
// form: Authorization: AWS4-HMAC-SHA256 ...) with the key pair S3RVER /
// S3RVER, and answers 403 SignatureDoesNotMatch when it is wrong, as S3 does.
'use strict'
const crypto = require('crypto')
const fs = require('fs')
const path = require('path')
const S3rver = require('s3rver')
const FilesystemStore = require('s3rver/lib/stores/filesystem')

// s3rver's store answers a PUT once the body has been handed to the file's
// write stream, not once it is written: a GET right after can read an empty
// or partly written object. Here the object is on disk before the answer.
FilesystemStore.prototype.putObject = async function putObject(object) {
  let content = object.content
  if (!Buffer.isBuffer(content)) {
    const chunks = []
    for await (const chunk of content) chunks.push(Buffer.from(chunk))
    content = Buffer.concat(chunks)
  }
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object')
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true })
  await fs.promises.writeFile(objectPath, content)
  const md5 = crypto.createHash('md5').update(content).digest('hex')
  await this.putMetadata(object.bucket, object.key, object.metadata, md5)
  return { size: content.length, md5 }
}

const [port, directory, ...buckets] = process.argv.slice(2)
if (!port || !directory) {
  console.error('usage: node serve.js PORT DATA_DIR BUCKET...')
  process.exit(2)
}

const SECRETS = new Map([['S3RVER', 'S3RVER']])

// RFC 3986 encoding, as signature version 4 wants it.
function encode(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
}
function decode(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '))
  } catch {
    return text
  }
}
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data, 'utf8').digest()
const sha256 = (data) => crypto.createHash('sha256').update(data, 'utf8').digest('hex')

function s3Error(ctx, code, message) {
  ctx.status = 403
  ctx.type = 'application/xml'
  ctx.body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`
}

async function checkSignature(ctx, next) {
  const auth = ctx.get('authorization')
  if (!auth.startsWith('AWS4-HMAC-SHA256 ')) return next()
  const fields = {}
  for (const part of auth.slice('AWS4-HMAC-SHA256 '.length).split(',')) {
    const eq = part.indexOf('=')
    if (eq > 0) fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim()
  }
  const scope = (fields.Credential || '').split('/')
  const secret = SECRETS.get(scope[0])
  if (scope.length !== 5 || !fields.SignedHeaders || !fields.Signature) {
    return s3Error(ctx, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.')
  }
  if (secret === undefined) {
    return s3Error(ctx, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.')
  }
  const raw = ctx.req.url
  const q = raw.indexOf('?')
  const rawPath = q < 0 ? raw : raw.slice(0, q)
  const rawQuery = q < 0 ? '' : raw.slice(q + 1)
  const canonicalUri = rawPath.split('/').map((s) => encode(decode(s))).join('/') || '/'
  const canonicalQuery = rawQuery
    .split('&')
    .filter((p) => p !== '')
    .map((p) => {
      const eq = p.indexOf('=')
      const k = eq < 0 ? p : p.slice(0, eq)
      const v = eq < 0 ? '' : p.slice(eq + 1)
      return [encode(decode(k)), encode(decode(v))]
    })
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&')
  const signed = fields.SignedHeaders.split(';')
  const canonicalHeaders = signed
    .map((name) => `${name}:${String(ctx.get(name)).trim().replace(/\s+/g, ' ')}\n`)
    .join('')
  const payloadHash = ctx.get('x-amz-content-sha256')
  if (!payloadHash) {
    ctx.status = 400
    ctx.type = 'application/xml'
    ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InvalidRequest</Code>' +
               '<Message>Missing required header for this request: x-amz-content-sha256</Message></Error>'
    return
  }
  const canonicalRequest = [ctx.method, canonicalUri, canonicalQuery, canonicalHeaders, fields.SignedHeaders,
                            payloadHash].join('\n')
  const amzDate = ctx.get('x-amz-date')
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope.slice(1).join('/'), sha256(canonicalRequest)].join('\n')
  let key = hmac('AWS4' + secret, scope[1])
  key = hmac(key, scope[2])
  key = hmac(key, scope[3])
  key = hmac(key, scope[4])
  const expected = hmac(key, stringToSign).toString('hex')
  const given = Buffer.from(fields.Signature)
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, Buffer.from(expected))) {
    return s3Error(ctx, 'SignatureDoesNotMatch',
                   'The request signature we calculated does not match the signature you provided.')
  }
  return next()
}

const server = new S3rver({
  address: '127.0.0.1',
  port: Number(port),
  directory,
  silent: true,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
})
// s3rver's routes take no empty path segment, but S3 keys may begin with
// "/" ("/bucket//key"): such a key reaches its routes with the slash encoded,
// after the signature was checked against the path as sent.
async function keepLeadingSlash(ctx, next) {
  const match = /^\/([^/?]+)\/(\/+)(.*)$/.exec(ctx.path)
  if (match) ctx.path = `/${match[1]}/${match[2].replace(/\//g, '%2F')}${match[3]}`
  return next()
}
// S3 replaces an object atomically: a read sees the old object or the new
// one. s3rver's store writes an object's data and its metadata one after the
// other, and a read in between fails with 500 InternalError. Requests on one
// object take turns here, each holding its turn until its answer is sent.
const turns = new Map()
async function oneAtATimePerObject(ctx, next) {
  const key = ctx.path
  const before = turns.get(key) || Promise.resolve()
  let release
  const mine = new Promise((resolve) => { release = resolve })
  turns.set(key, mine)
  const done = () => {
    if (turns.get(key) === mine) turns.delete(key)
    release()
  }
  await before
  try {
    await next()
  } catch (err) {
    done()
    throw err
  }
  if (ctx.res.writableEnded) done()
  else {
    ctx.res.once('finish', done)
    ctx.res.once('close', done)
  }
}
// Before s3rver's own middleware.
server.middleware.unshift(checkSignature, keepLeadingSlash, oneAtATimePerObject)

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
