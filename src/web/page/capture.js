'use strict';
// Runs on the browser's audio thread: turns the microphone into stream packets of 480 mono
// samples at 48 kHz (16-byte big-endian header, little-endian float samples).

const PACKET_SAMPLES = 480;
const HEADER_BYTES = 16;
const STREAM_RATE = 48000;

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
    this.startPacket();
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
    const channel = inputs[0] && inputs[0][0];
    if (!channel) {
      return true;  // no microphone data in this quantum
    }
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
