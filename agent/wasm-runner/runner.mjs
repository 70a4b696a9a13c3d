// Runs one WebAssembly guest once, to its end, inside this Node.js process.
//
// The agent starts
//   node --no-warnings --input-type=module -e <this script>
// inside the guest's sandbox. Standard input carries one line of JSON, the
// job, followed by the files the job lists (their bytes one after another),
// and is then at its end. The job holds the guest's environment, secrets
// included; neither it nor the files is ever written to a file the guest
// could reach. The guest's standard streams are this process's own, so
// everything written to them belongs to the guest: the runner itself never
// prints. Its verdict goes to descriptor 3, written once just before the
// process exits with status 0:
//   {"exit_code": N}        the guest returned (0) or asked to exit with N
//   {"error": "..."}        the run failed before the guest ran (compile,
//                           instantiate, no entry point)
//   {"exec_error": "..."}   the guest's entry failed (trap, type mismatch)
//   {"transpiled": true}    a transpile job is done
// A process that ends without a verdict failed on its own; the agent
// reports how it ended.
//
// Job fields: kind ("module", "component" or "transpile"), files (list of
// {name, size}: "guest.wasm" for a module or a transpile job, the files of
// the transpiled component otherwise), args (list), env (list of [name,
// value]), preopens (list of {guest, host, readonly}: the sandbox already
// holds each directory at `host`, read-only when it is), modules (the
// node_modules directory of the transpiler and the WASI preview 2 host),
// out (where a transpile job writes).

import { mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const input = readFileSync(0);
const newline = input.indexOf(10);
const job = JSON.parse(input.subarray(0, newline < 0 ? input.length : newline).toString('utf8'));
const files = new Map();
{
  let at = newline + 1;
  for (const f of job.files || []) {
    files.set(f.name, input.subarray(at, at + f.size));
    at += f.size;
  }
}

function finish(result) {
  writeSync(3, JSON.stringify(result));
  process.exit(0);
}

function short(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

// ---------------------------------------------------------------------------
// Core module types: the JS API does not say what an exported function
// returns, so the type of each exported function is read from the binary.

function readLeb(bytes, pos) {
  let result = 0;
  let shift = 0;
  for (;;) {
    const b = bytes[pos.at++];
    if (b === undefined) throw new Error('truncated binary');
    result += (b & 0x7f) * 2 ** shift;
    shift += 7;
    if ((b & 0x80) === 0) return result;
  }
}

function skipLimits(bytes, pos) {
  const flags = readLeb(bytes, pos);
  readLeb(bytes, pos);
  if (flags & 1) readLeb(bytes, pos);
}

// Export name -> { params, results } for every exported function.
function exportedFunctionTypes(bytes) {
  const types = [];
  const funcs = [];
  const exports = new Map();
  const pos = { at: 8 };
  while (pos.at < bytes.length) {
    const id = bytes[pos.at++];
    const size = readLeb(bytes, pos);
    const end = pos.at + size;
    if (id === 1) {
      const n = readLeb(bytes, pos);
      for (let i = 0; i < n; i++) {
        if (bytes[pos.at++] !== 0x60) throw new Error('unsupported type form');
        const params = readLeb(bytes, pos);
        pos.at += params;
        const results = readLeb(bytes, pos);
        pos.at += results;
        types.push({ params, results });
      }
    } else if (id === 2) {
      const n = readLeb(bytes, pos);
      for (let i = 0; i < n; i++) {
        for (let s = 0; s < 2; s++) pos.at += readLeb(bytes, pos);
        const kind = bytes[pos.at++];
        if (kind === 0) funcs.push(readLeb(bytes, pos));
        else if (kind === 1) { pos.at++; skipLimits(bytes, pos); }
        else if (kind === 2) skipLimits(bytes, pos);
        else if (kind === 3) pos.at += 2;
        else readLeb(bytes, pos);
      }
    } else if (id === 3) {
      const n = readLeb(bytes, pos);
      for (let i = 0; i < n; i++) funcs.push(readLeb(bytes, pos));
    } else if (id === 7) {
      const n = readLeb(bytes, pos);
      for (let i = 0; i < n; i++) {
        const len = readLeb(bytes, pos);
        const name = Buffer.from(bytes.subarray(pos.at, pos.at + len)).toString('utf8');
        pos.at += len;
        const kind = bytes[pos.at++];
        const index = readLeb(bytes, pos);
        if (kind === 0 && types[funcs[index]]) exports.set(name, types[funcs[index]]);
      }
    }
    pos.at = end;
  }
  return exports;
}

// Node.js puts its standard streams into non-blocking mode once
// process.stdin, process.stdout or process.stderr is used, and the WASI host
// then drops what a guest writes while the agent's end of the pipe is full.
// Opening the pipe anew gives a descriptor of its own, which blocks. In the
// sandbox the pipes belong to the agent's user and the reopen is refused;
// the inherited descriptors then stay blocking because this runner never
// touches those three (the global `process` is used: importing node:process
// reads every property of it, the streams included; and node runs with
// --no-warnings).
function blocking(fd) {
  try {
    return openSync(`/proc/self/fd/${fd}`, 'w');
  } catch {
    return fd;
  }
}

async function runModule() {
  const bytes = files.get('guest.wasm');
  let module;
  try {
    module = await WebAssembly.compile(bytes);
  } catch (e) {
    finish({ error: `failed to compile module: ${short(e)}` });
  }
  const preopens = {};
  for (const p of job.preopens) preopens[p.guest] = p.host;
  const { WASI } = await import('node:wasi');
  const env = {};
  for (const [name, value] of job.env) env[name] = value;
  const wasi = new WASI({ version: 'preview1', args: job.args, env, preopens, returnOnExit: true,
                          stdin: 0, stdout: blocking(1), stderr: blocking(2) });
  let instance;
  try {
    // Node.js 18 has no getImportObject; its imports are wasiImport.
    const imports = typeof wasi.getImportObject === 'function'
      ? wasi.getImportObject() : { wasi_snapshot_preview1: wasi.wasiImport };
    instance = await WebAssembly.instantiate(module, imports);
  } catch (e) {
    finish({ error: `failed to instantiate module: ${short(e)}` });
  }
  const ex = instance.exports;
  const name = typeof ex._start === 'function' ? '_start' : typeof ex.main === 'function' ? 'main' : null;
  if (!name) finish({ error: 'no _start or main function found' });
  let type;
  try {
    type = exportedFunctionTypes(bytes).get(name);
  } catch {
    type = undefined;
  }
  if (type && (type.params !== 0 || type.results !== 0)) {
    finish({ exec_error: `type mismatch: expected a function with no parameters and no results, ` +
                         `found ${type.params} parameter(s) and ${type.results} result(s)` });
  }
  // start() wants "_start" and a memory; a guest that exports no memory
  // cannot pass pointers to the host anyway, so an empty one stands in.
  const memory = ex.memory instanceof WebAssembly.Memory ? ex.memory : new WebAssembly.Memory({ initial: 0 });
  let code;
  try {
    code = wasi.start({ exports: { memory, _start: ex[name] } });
  } catch (e) {
    finish({ exec_error: short(e) });
  }
  // The host accepts exit statuses 0 to 125; others are errors of the run.
  if (typeof code !== 'number' || code < 0 || code > 125) {
    finish({ exec_error: `proc_exit status ${code} is out of range (0 to 125)` });
  }
  finish({ exit_code: code });
}

// ---------------------------------------------------------------------------
// Components: transpiled once per digest by a transpile job of their own,
// then instantiated with the WASI preview 2 host of the preview2-shim package.

class GuestExit extends Error {
  constructor(code) {
    super(`guest exited with ${code}`);
    this.code = code;
  }
}

// A transpile job: the component's JavaScript and core modules, written to
// `out` (the agent keeps them, one directory per component digest).
async function transpile() {
  const bytes = files.get('guest.wasm');
  const { transpile } = await import(pathToFileURL(path.join(job.modules, '@bytecodealliance/jco/src/api.js')).href);
  let out;
  try {
    out = await transpile(bytes, { name: 'guest', instantiation: 'async', typescript: false, quiet: true });
  } catch (e) {
    finish({ error: `failed to compile component: ${short(e)}` });
  }
  rmSync(job.out, { recursive: true, force: true });
  for (const [file, data] of Object.entries(out.files)) {
    const target = path.join(job.out, file);
    if (!target.startsWith(`${job.out}/`)) finish({ error: `failed to compile component: bad file name ${file}` });
    mkdirSync(path.dirname(target), { recursive: true });
    writeFileSync(target, data);
  }
  finish({ transpiled: true });
}

async function runComponent() {
  const shim = (name) =>
    import(pathToFileURL(path.join(job.modules, `@bytecodealliance/preview2-shim/dist/nodejs/${name}.js`)).href);
  const [cli, clocks, filesystem, io, random, sockets] =
    await Promise.all(['cli', 'clocks', 'filesystem', 'io', 'random', 'sockets'].map(shim));
  filesystem._clearPreopens();
  for (const p of job.preopens) filesystem._addPreopen(p.guest, p.host, { enableMutateDirectory: !p.readonly });
  if (typeof sockets._denyDnsLookup === 'function') sockets._denyDnsLookup();
  const env = job.env.map(([name, value]) => [name, value]);
  const imports = {
    'wasi:cli/environment': {
      getEnvironment: () => env,
      getArguments: () => job.args,
      initialCwd: () => undefined,
    },
    'wasi:cli/exit': {
      exit: (status) => { throw new GuestExit(status && status.tag === 'err' ? 1 : 0); },
      exitWithCode: (code) => { throw new GuestExit(code); },
    },
    'wasi:cli/stdin': cli.stdin,
    'wasi:cli/stdout': cli.stdout,
    'wasi:cli/stderr': cli.stderr,
    'wasi:cli/terminal-input': cli.terminalInput,
    'wasi:cli/terminal-output': cli.terminalOutput,
    'wasi:cli/terminal-stdin': cli.terminalStdin,
    'wasi:cli/terminal-stdout': cli.terminalStdout,
    'wasi:cli/terminal-stderr': cli.terminalStderr,
    'wasi:clocks/monotonic-clock': clocks.monotonicClock,
    'wasi:clocks/wall-clock': clocks.wallClock,
    'wasi:filesystem/preopens': filesystem.preopens,
    'wasi:filesystem/types': filesystem.types,
    'wasi:io/error': io.error,
    'wasi:io/poll': io.poll,
    'wasi:io/streams': io.streams,
    'wasi:random/random': random.random,
    'wasi:random/insecure': random.insecure,
    'wasi:random/insecure-seed': random.insecureSeed,
    'wasi:sockets/tcp': sockets.tcp,
    'wasi:sockets/udp': sockets.udp,
    'wasi:sockets/tcp-create-socket': sockets.tcpCreateSocket,
    'wasi:sockets/udp-create-socket': sockets.udpCreateSocket,
    'wasi:sockets/instance-network': sockets.instanceNetwork,
    'wasi:sockets/network': sockets.network,
    'wasi:sockets/ip-name-lookup': sockets.ipNameLookup,
  };
  // The bindings are an ES module with no imports of its own (the WASI host
  // is handed in), loaded from memory like the core modules it asks for.
  const bindings = files.get('guest.js');
  if (!bindings) finish({ error: 'failed to compile component: the transpiled bindings are missing' });
  const { instantiate } = await import(`data:text/javascript;base64,${bindings.toString('base64')}`);
  let exports;
  try {
    exports = await instantiate((file) => {
      const core = files.get(file);
      if (!core) throw new Error(`core module ${file} is missing`);
      return WebAssembly.compile(core);
    }, imports);
  } catch (e) {
    if (e instanceof GuestExit) finish({ exit_code: e.code });
    finish({ error: `failed to instantiate component: ${short(e)}` });
  }
  // The command world's entry is the run function of a "wasi:cli/run@0.2.x"
  // instance; it returns a result, whose error case means exit status 1.
  let chosen = null;
  for (const [key, value] of Object.entries(exports)) {
    if (key.startsWith('wasi:cli/run@0.2') && value && typeof value.run === 'function') {
      chosen = { label: 'wasi:cli/run', fn: value.run, isRun: true };
      break;
    }
  }
  if (!chosen && typeof exports._start === 'function') chosen = { label: '_start', fn: exports._start };
  if (!chosen && typeof exports.main === 'function') chosen = { label: 'main', fn: exports.main };
  if (!chosen) finish({ error: 'no wasi:cli/run, _start, or main function found in component' });
  if (chosen.fn.length !== 0) {
    finish({ error: `${chosen.label} execution error: type mismatch: expected no parameters, found ${chosen.fn.length}` });
  }
  let returned;
  try {
    returned = chosen.fn();
  } catch (e) {
    if (e instanceof GuestExit) finish({ exit_code: e.code });
    if (chosen.isRun && e && e.name === 'ComponentError') finish({ exit_code: 1 });
    finish({ error: `${chosen.label} execution error: ${short(e)}` });
  }
  if (returned !== undefined && !chosen.isRun) {
    finish({ error: `${chosen.label} execution error: type mismatch: expected no results, the function returned a value` });
  }
  finish({ exit_code: 0 });
}

try {
  if (job.kind === 'transpile') await transpile();
  else if (job.kind === 'component') await runComponent();
  else await runModule();
} catch (e) {
  if (e instanceof GuestExit) finish({ exit_code: e.code });
  finish({ error: `guest runner failed: ${short(e)}` });
}
