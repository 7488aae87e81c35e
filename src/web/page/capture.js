'use strict';
// Runs on the browser's audio thread: turns the microphone into stream packets of 128 mono
// samples at 48 kHz (16-byte big-endian header, little-endian float samples).

// One packet per render quantum: a sample waits no longer than the engine makes it wait, and
// the packet Corvella's buffer must hold on top of the delays is as small as the engine allows.
// (In chromium, which runs the quanta in bursts every 10 ms, 128 samples measured a target of
// 13.7 ms, 256 samples 16.5 ms, 480 samples 22.4 ms.)
const PACKET_SAMPLES = 128;
const HEADER_BYTES = 16;
const STREAM_RATE = 48000;
// A call this much later than the one before means the context stood still (the phone slept).
const STANDSTILL_MS = 250;

class CorvellaCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const id = options.processorOptions.phoneId;
    this.idHigh = parseInt(id.slice(0, 8), 16) >>> 0;
    this.idLow = parseInt(id.slice(8, 16), 16) >>> 0;
    this.index = 0;                  // stream position of the packet being filled
    this.step = sampleRate / STREAM_RATE;  // input samples per output sample
    this.phase = 1;                  // where the next output sample falls after `previous`
    this.previous = 0;
    this.peak = 0;
    this.lastCallMs = 0;
    this.silence = new Float32Array(128);  // one render quantum
    this.startPacket();
  }

  // After a standstill the stream's position moves on by the time it stood still, so that what
  // follows reaches Corvella as the stream's present, not as audio seconds late; the packet
  // begun before it is dropped.
  skipStandstill() {
    const now = Date.now();
    const stoodMs = now - this.lastCallMs;
    if (this.lastCallMs > 0 && stoodMs > STANDSTILL_MS) {
      this.index = (this.index + this.fill + Math.round(stoodMs * STREAM_RATE / 1000)) >>> 0;
      this.peak = 0;
      this.startPacket();
    }
    this.lastCallMs = now;
  }

  startPacket() {
    this.packet = new ArrayBuffer(HEADER_BYTES + 4 * PACKET_SAMPLES);
    this.view = new DataView(this.packet);
    this.view.setUint32(0, this.index, false);
    this.view.setUint32(4, STREAM_RATE, false);
    this.view.setUint32(8, this.idHigh, false);
    this.view.setUint32(12, this.idLow, false);
    this.fill = 0;
  }

  push(sample) {
    this.view.setFloat32(HEADER_BYTES + 4 * this.fill, sample, true);
    this.peak = Math.max(this.peak, Math.abs(sample));
    if (++this.fill === PACKET_SAMPLES) {
      this.port.postMessage({ packet: this.packet, peak: this.peak }, [this.packet]);
      this.index = (this.index + PACKET_SAMPLES) >>> 0;
      this.peak = 0;
      this.startPacket();
    }
  }

  process(inputs) {
    this.skipStandstill();
    // No microphone in this quantum (its track ended, a new one is on its way): silence keeps
    // the stream's pace.
    const channel = (inputs[0] && inputs[0][0]) || this.silence;
    if (this.step === 1) {
      for (let i = 0; i < channel.length; i++) {
        this.push(channel[i]);
      }
      return true;
    }
    // Another device rate: linear interpolation onto the 48 kHz grid.
    for (let i = 0; i < channel.length; i++) {
      const x = channel[i];
      while (this.phase <= 1) {
        this.push(this.previous + (x - this.previous) * this.phase);
        this.phase += this.step;
      }
      this.phase -= 1;
      this.previous = x;
    }
    return true;
  }
}

registerProcessor('corvella-capture', CorvellaCapture);
