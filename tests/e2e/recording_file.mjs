// A stored recording read back the way the application reads it: the sealed stream opened with
// the data key from the key file, then the length of the fragmented MPEG-4 audio it holds, so a
// case can compare what was stored with what the session says.
import { createDecipheriv } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const SEALED_MAGIC = 'TESS_AU2';
const HEADER_BYTES = 8 + 12;
const CHUNK_HEAD_BYTES = 4 + 1;
const TAG_BYTES = 16;
const FINAL_CHUNK = 1;

// The data key in its plain form (the key file when no keyring answers, as in the test rig).
export function dataKey(dataDir) {
  const text = readFileSync(join(dataDir, '.dbkey'), 'utf8').trim();
  if (!/^[0-9a-fA-F]{64}$/.test(text)) throw new Error('the key file is not in its plain form; the rig has no keyring');
  return Buffer.from(text, 'hex');
}

// The plain bytes of a sealed stream, chunk by chunk: each chunk is sealed under the file's
// nonce with its index folded into the last eight bytes, and the header, index, length and
// flags as associated data. Throws when a chunk does not authenticate.
export function openSealedRecording(path, key) {
  const file = readFileSync(path);
  if (file.subarray(0, 8).toString('latin1') !== SEALED_MAGIC) throw new Error(`${path} is not a sealed stream`);
  const header = file.subarray(0, HEADER_BYTES);
  const parts = [];
  let at = HEADER_BYTES;
  let complete = false;
  for (let index = 0n; !complete && at + CHUNK_HEAD_BYTES + TAG_BYTES <= file.length; index++) {
    const length = file.readUInt32LE(at);
    const flags = file[at + 4];
    const body = file.subarray(at + CHUNK_HEAD_BYTES, at + CHUNK_HEAD_BYTES + length);
    const tag = file.subarray(at + CHUNK_HEAD_BYTES + length, at + CHUNK_HEAD_BYTES + length + TAG_BYTES);
    const nonce = Buffer.from(header.subarray(8, HEADER_BYTES));
    const counter = Buffer.alloc(8);
    counter.writeBigUInt64BE(index);
    for (let i = 0; i < 8; i++) nonce[4 + i] ^= counter[i];
    const aad = Buffer.alloc(HEADER_BYTES + 8 + CHUNK_HEAD_BYTES);
    header.copy(aad, 0);
    aad.writeBigUInt64LE(index, HEADER_BYTES);
    aad.writeUInt32LE(length, HEADER_BYTES + 8);
    aad[HEADER_BYTES + 12] = flags;
    const decipher = createDecipheriv('aes-256-gcm', key, nonce);
    decipher.setAAD(aad);
    decipher.setAuthTag(tag);
    parts.push(decipher.update(body), decipher.final());
    at += CHUNK_HEAD_BYTES + length + TAG_BYTES;
    complete = (flags & FINAL_CHUNK) !== 0;
  }
  return { plain: Buffer.concat(parts), complete };
}

// The boxes of an ISO media byte range, as [type, body] pairs.
function* boxes(bytes, from = 0, to = bytes.length) {
  for (let at = from; at + 8 <= to; ) {
    let size = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    let head = 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      head = 16;
    } else if (size === 0) size = to - at;
    if (size < head || at + size > to) return;
    yield [type, bytes.subarray(at + head, at + size)];
    at += size;
  }
}

function child(bytes, type) {
  for (const [t, body] of boxes(bytes)) if (t === type) return body;
  return undefined;
}

// Seconds of audio in a fragmented MPEG-4 file: the sample durations of every fragment, less
// the encoder's priming that the edit list puts before the start.
export function fragmentedAudioSeconds(plain) {
  const moov = child(plain, 'moov');
  if (!moov) throw new Error('no movie header in the recording');
  const trak = child(moov, 'trak');
  const mdia = child(trak, 'mdia');
  const mdhd = child(mdia, 'mdhd');
  const timescale = mdhd[0] === 1 ? mdhd.readUInt32BE(20) : mdhd.readUInt32BE(12);
  let skipped = 0;
  const elst = child(child(trak, 'edts') ?? Buffer.alloc(0), 'elst');
  if (elst && elst.readUInt32BE(4) > 0) {
    const mediaTime = elst[0] === 1 ? Number(elst.readBigInt64BE(16)) : elst.readInt32BE(12);
    if (mediaTime > 0) skipped = mediaTime;
  }
  const trex = child(child(moov, 'mvex') ?? Buffer.alloc(0), 'trex');
  const trexDuration = trex ? trex.readUInt32BE(12) : 0;
  let total = 0;
  for (const [type, moof] of boxes(plain)) {
    if (type !== 'moof') continue;
    for (const [t, traf] of boxes(moof)) {
      if (t !== 'traf') continue;
      const tfhd = child(traf, 'tfhd');
      const tfhdFlags = tfhd.readUInt32BE(0) & 0xffffff;
      let at = 8;
      if (tfhdFlags & 0x01) at += 8;
      if (tfhdFlags & 0x02) at += 4;
      const defaultDuration = tfhdFlags & 0x08 ? tfhd.readUInt32BE(at) : trexDuration;
      for (const [k, trun] of boxes(traf)) {
        if (k !== 'trun') continue;
        const flags = trun.readUInt32BE(0) & 0xffffff;
        const count = trun.readUInt32BE(4);
        let p = 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
        const fields = [0x100, 0x200, 0x400, 0x800].filter((f) => flags & f).length;
        for (let i = 0; i < count; i++) {
          total += flags & 0x100 ? trun.readUInt32BE(p) : defaultDuration;
          p += 4 * fields;
        }
      }
    }
  }
  return (total - skipped) / timescale;
}
