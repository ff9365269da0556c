// Preloaded into the bridge script (node --require): appends to $DADOD_FSYNC_RECORD one line per
// flush ("fsync PATH"), rename ("rename TO"), request written to the desktop ("act desktop") and frame
// POSTed to the relay's outbox ("act outbox"), in the order they happen.
const fs = require('node:fs');
const { syncBuiltinESMExports } = require('node:module');

const record = process.env.DADOD_FSYNC_RECORD;
const append = fs.appendFileSync;
const note = (line) => append(record, line + '\n');

const fsync = fs.fsyncSync;
fs.fsyncSync = (fd) => {
  let path = '?';
  try { path = fs.readlinkSync(`/proc/self/fd/${fd}`); } catch {}
  fsync(fd);
  note(`fsync ${path}`);
};
const rename = fs.renameSync;
fs.renameSync = (from, to) => {
  rename(from, to);
  note(`rename ${to}`);
};
syncBuiltinESMExports();

const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  try {
    const value = JSON.parse(String(chunk));
    if (value.id !== undefined && typeof value.method === 'string' && value.method !== 'identity_store') note('act desktop');
  } catch {}
  return write(chunk, ...rest);
};
const fetching = globalThis.fetch;
globalThis.fetch = (url, options) => {
  if (String(url).endsWith('/outbox')) note('act outbox');
  return fetching(url, options);
};
