// The pairing derivation and the sealed frames of the phone bridge (dadod-bridge.md): keys from the
// X25519 secret and the pairing secret by HKDF-SHA256, and ChaCha20-Poly1305 frames whose nonce is the
// direction and a 64-bit counter and whose associated data binds machine, device and direction.
import { createCipheriv, createDecipheriv, createHmac, hkdfSync } from 'node:crypto';

export function sessionKeys(shared, secret, machineId, deviceId) {
  const okm = Buffer.from(hkdfSync('sha256', shared, secret, `dadod-session-v1|${machineId}|${deviceId}`, 96));
  return { confirm: okm.subarray(0, 32), toMachine: okm.subarray(32, 64), toPhone: okm.subarray(64, 96) };
}
export function confirmationMac(confirmKey, machineId, deviceId, devicePublicKey) {
  return createHmac('sha256', confirmKey).update(`dadod-pair-confirm|${machineId}|${deviceId}|${devicePublicKey}`).digest();
}
function nonce(direction, counter) {
  const bytes = Buffer.alloc(12);
  bytes.writeUInt32BE(direction, 0);
  bytes.writeBigUInt64BE(BigInt(counter), 4);
  return bytes;
}
function aad(machineId, deviceId, direction) { return Buffer.from(`dadod-frame-v1|${machineId}|${deviceId}|${direction}`); }
export function seal(key, direction, counter, machineId, deviceId, plaintext) {
  const cipher = createCipheriv('chacha20-poly1305', key, nonce(direction, counter), { authTagLength: 16 });
  cipher.setAAD(aad(machineId, deviceId, direction), { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}
export function open(key, direction, counter, machineId, deviceId, sealed) {
  if (sealed.length < 16) return null;
  try {
    const decipher = createDecipheriv('chacha20-poly1305', key, nonce(direction, counter), { authTagLength: 16 });
    decipher.setAAD(aad(machineId, deviceId, direction), { plaintextLength: sealed.length - 16 });
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  } catch { return null; }
}
