// Independent implementations for the vault cryptography tests: reads a JSON list of operations on
// standard input (bytes as hex) and writes their results, in order, as a JSON list. A failed open
// or verify answers null / false, never throws.
import { argon2id } from '@noble/hashes/argon2';
import { blake2b } from '@noble/hashes/blake2b';
import { xchacha20poly1305 } from '@noble/ciphers/chacha';
import nacl from 'tweetnacl';

const bytes = (hex) => Uint8Array.from(Buffer.from(hex ?? '', 'hex'));
const hex = (array) => Buffer.from(array).toString('hex');
const concat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((part) => Buffer.from(part))));
const sealedNonce = (ephemeral, recipient) => blake2b(concat(ephemeral, recipient), { dkLen: 24 });

const operations = {
  xchacha_seal: (o) => hex(xchacha20poly1305(bytes(o.key), bytes(o.nonce), bytes(o.aad)).encrypt(bytes(o.plaintext))),
  xchacha_open: (o) => {
    try {
      return hex(xchacha20poly1305(bytes(o.key), bytes(o.nonce), bytes(o.aad)).decrypt(bytes(o.sealed)));
    } catch {
      return null;
    }
  },
  // libsodium's sealed box: an ephemeral pair, the BLAKE2b-24 nonce, the NaCl box (tag first).
  seal: (o) => {
    const ephemeral = nacl.box.keyPair();
    const recipient = bytes(o.public_key);
    const box = nacl.box(bytes(o.plaintext), sealedNonce(ephemeral.publicKey, recipient), recipient, ephemeral.secretKey);
    return hex(concat(ephemeral.publicKey, box));
  },
  unseal: (o) => {
    const sealed = bytes(o.sealed);
    const secret = bytes(o.private_key);
    const ephemeral = sealed.subarray(0, 32);
    const recipient = nacl.scalarMult.base(secret);
    const opened = nacl.box.open(sealed.subarray(32), sealedNonce(ephemeral, recipient), ephemeral, secret);
    return opened ? hex(opened) : null;
  },
  nonce: (o) => hex(sealedNonce(bytes(o.ephemeral), bytes(o.recipient))),
  x25519_public: (o) => hex(nacl.scalarMult.base(bytes(o.private_key))),
  sign: (o) => hex(nacl.sign.detached(bytes(o.message), nacl.sign.keyPair.fromSeed(bytes(o.seed)).secretKey)),
  signing_public: (o) => hex(nacl.sign.keyPair.fromSeed(bytes(o.seed)).publicKey),
  verify: (o) => nacl.sign.detached.verify(bytes(o.message), bytes(o.signature), bytes(o.public_key)),
  argon2id: (o) =>
    hex(
      argon2id(bytes(o.password), bytes(o.salt), {
        t: o.t,
        m: o.m,
        p: o.p,
        dkLen: o.length,
        ...(o.secret ? { key: bytes(o.secret) } : {}),
        ...(o.data ? { personalization: bytes(o.data) } : {}),
      }),
    ),
};

let input = '';
for await (const chunk of process.stdin) input += chunk;
const out = JSON.parse(input).map((o) => {
  const run = operations[o.op];
  if (!run) throw new Error(`unknown operation ${o.op}`);
  return run(o);
});
process.stdout.write(JSON.stringify(out));
