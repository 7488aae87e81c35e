'use strict';
// The browser microphone: captures the voice through an AudioWorklet and streams it to Corvella
// over a secure WebSocket, one stream packet per binary message; 4-byte acks show the link.

const STREAM_PATH = '/stream';
const STREAM_PROTOCOL = 'corvella-stream';
const ACK_BYTES = 4;
const ACK_SILENCE_MS = 2500;      // no ack for this long: "No answer"
const MAX_QUEUED_BYTES = 30 * 1024;  // about 150 ms of audio waiting; beyond that, drop, don't lag
const RETRY_FIRST_MS = 500;
const RETRY_LAST_MS = 4000;
// A link that stops carrying the stream (no ack for this long, where Corvella acks every 50 ms)
// is left for a fresh connection at once: TCP would wait for its retransmissions, which back off
// to seconds, and the audio held up behind them is too old to play anyway. (The socket's send
// queue tells nothing: the system takes seconds of audio before it fills.)
const STALL_MS = 300;
// A fresh connection that has not opened by then is given up for another, so that one sets out
// as soon as the link is back (four times the last handshake, for a slow link).
const ATTEMPT_MS = 250;

const ui = {
  name: document.getElementById('name'),
  sing: document.getElementById('sing'),
  level: document.getElementById('level'),
  link: document.getElementById('link'),
};

function stored(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function store(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* private mode: not kept */ }
}

// A random 64-bit id, kept so that Corvella gives this phone its own settings on every visit.
function phoneId() {
  const kept = stored('corvella.phoneId');
  if (kept && /^[0-9a-f]{16}$/.test(kept) && !/^0+$/.test(kept)) {
    return kept;
  }
  const bytes = new Uint8Array(8);
  do {
    crypto.getRandomValues(bytes);
  } while (bytes.every((b) => b === 0));
  const id = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  store('corvella.phoneId', id);
  return id;
}

const phone = phoneId();
ui.name.value = stored('corvella.name') || '';

// What the tests read: counters and the send time of every packet of the last 60 s.
const stats = { sent: 0, dropped: 0, acks: 0, connects: 0, replaced: 0, sendTimes: [] };
window.corvellaPhone = { id: phone, stats };

let audio = null;       // { context, stream, node } while singing
let socket = null;
let retryMs = RETRY_FIRST_MS;
let retryTimer = 0;
let lastAckMs = 0;
let openedMs = 0;
let attemptMs = ATTEMPT_MS;
let attemptTimer = 0;
let reconnecting = false;  // the stream's link stalled: a fresh one is on its way
let acked = false;         // this connection has been acked
let unackedSinceMs = 0;    // when the first packet not acked yet went out; 0: none
let asleep = false;        // the phone stopped the audio and wants a tap to let it run again
let peak = 0;
// Whether this connection has carried the name: Corvella takes a name only for the phone whose
// audio the connection has carried, so it follows the first packet.
let named = false;

function sendName() {
  const name = ui.name.value.trim();
  if (socket && socket.readyState === WebSocket.OPEN && name) {
    socket.send(JSON.stringify({ phone, name }));
  }
}

function connect() {
  clearTimeout(retryTimer);
  clearTimeout(attemptTimer);
  const startedMs = performance.now();
  const ws = new WebSocket('wss://' + location.host + STREAM_PATH, STREAM_PROTOCOL);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    clearTimeout(attemptTimer);
    retryMs = RETRY_FIRST_MS;
    openedMs = performance.now();
    attemptMs = Math.max(ATTEMPT_MS, 4 * (openedMs - startedMs));
    stats.connects++;
    named = false;
    acked = false;
    unackedSinceMs = 0;
  };
  ws.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer && event.data.byteLength === ACK_BYTES) {
      lastAckMs = performance.now();
      stats.acks++;
      reconnecting = false;
      acked = true;
      unackedSinceMs = 0;
    }
  };
  if (reconnecting) {
    attemptTimer = setTimeout(() => {
      if (socket === ws && ws.readyState === WebSocket.CONNECTING) {
        socket = null;
        ws.close();
        connect();
      }
    }, attemptMs);
  }
  ws.onclose = () => {
    if (socket !== ws) {
      return;
    }
    socket = null;
    if (audio) {
      // Wi-Fi hiccup or Corvella restarted: try again, a little slower each time.
      retryTimer = setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, RETRY_LAST_MS);
    }
  };
  socket = ws;
}

// The stream's connection has stopped carrying it: it was acked, or replaces one that stalled,
// and what it has been sending for STALL_MS is not acked. (A connection Corvella never acked,
// one it has no place for, is not replaced: a fresh one would fare no better. Time the page
// sent nothing, asleep, does not count.)
function stalled() {
  return unackedSinceMs > 0 && performance.now() - unackedSinceMs > STALL_MS &&
    (acked || reconnecting);
}

function replaceConnection() {
  const stale = socket;
  socket = null;  // its close schedules nothing
  stale.close();
  stats.replaced++;
  reconnecting = true;
  connect();
}

function sendPacket(packet) {
  if (socket && socket.readyState === WebSocket.OPEN && stalled()) {
    replaceConnection();
  }
  if (socket && socket.readyState === WebSocket.OPEN && socket.bufferedAmount < MAX_QUEUED_BYTES) {
    socket.send(packet);
    stats.sent++;
    unackedSinceMs = unackedSinceMs || performance.now();
    if (!named) {
      named = true;
      sendName();
    }
    const now = performance.now();
    stats.sendTimes.push(now);
    if (stats.sendTimes.length > 24000) {
      stats.sendTimes.splice(0, 4000);
    }
  } else {
    stats.dropped++;
  }
}

const MICROPHONE = {
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
};

// Phones suspend a page's audio when the screen locks or the tab goes to the background, and
// some (iPhones) end its microphone track. In sight again, singing resumes by itself: the
// context runs again and a microphone that ended is asked for anew, into the same stream (the
// slot stays the phone's). Where the phone wants a tap before the audio may run, the page says
// so and Sing resumes.
async function wakeUp() {
  if (!audio || document.visibilityState !== 'visible') {
    return;
  }
  const singing = audio;
  try {
    if (singing.context.state !== 'running') {
      await singing.context.resume();
    }
    const track = singing.stream.getAudioTracks()[0];
    if (!track || track.readyState === 'ended') {
      await replaceMicrophone(singing);
    }
    asleep = singing.context.state !== 'running';
  } catch (e) {
    asleep = true;
  }
  if (audio === singing && !socket && !asleep) {
    connect();
  }
  render();
}

async function replaceMicrophone(singing) {
  const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
  if (audio !== singing) {  // stopped meanwhile
    stream.getTracks().forEach((t) => t.stop());
    return;
  }
  const source = singing.context.createMediaStreamSource(stream);
  source.connect(singing.node);
  singing.source.disconnect();
  singing.stream.getTracks().forEach((t) => t.stop());
  singing.stream = stream;
  singing.source = source;
  watchMicrophone(stream);
}

// A track the phone ends while the page is in sight is asked for again at once.
function watchMicrophone(stream) {
  stream.getAudioTracks().forEach((track) => track.addEventListener('ended', wakeUp));
}

async function startSinging() {
  // The context is made inside the tap so that phones let it run.
  let context;
  try {
    context = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  } catch (e) {
    context = new AudioContext({ latencyHint: 'interactive' });
  }
  context.resume();
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
    let source;
    try {
      source = context.createMediaStreamSource(stream);
    } catch (e) {
      // This browser cannot resample the microphone: run at its rate; the worklet resamples.
      context.close();
      context = new AudioContext({ latencyHint: 'interactive' });
      source = context.createMediaStreamSource(stream);
    }
    await context.audioWorklet.addModule('capture.js');
    await context.resume();
    const node = new AudioWorkletNode(context, 'corvella-capture', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
      processorOptions: { phoneId: phone },
    });
    node.port.onmessage = (event) => {
      sendPacket(event.data.packet);
      peak = Math.max(peak, event.data.peak);
    };
    source.connect(node);
    node.connect(context.destination);  // keeps the node running; it outputs silence
    audio = { context, stream, source, node };
    watchMicrophone(stream);
    context.onstatechange = wakeUp;
  } catch (e) {
    if (stream) {
      stream.getTracks().forEach((t) => t.stop());
    }
    context.close();
    throw e;
  }
  keepScreenOn();
  connect();
}

function stopSinging() {
  clearTimeout(retryTimer);
  clearTimeout(attemptTimer);
  reconnecting = false;
  asleep = false;
  if (socket) {
    const ws = socket;
    socket = null;
    ws.close(1000);
  }
  if (audio) {
    audio.context.onstatechange = null;
    audio.stream.getTracks().forEach((t) => t.stop());
    audio.context.close();
    audio = null;
  }
  peak = 0;
}

let wakeLock = null;
async function keepScreenOn() {
  try {
    if ('wakeLock' in navigator && audio && document.visibilityState === 'visible') {
      wakeLock = await navigator.wakeLock.request('screen');
    }
  } catch (e) { /* the screen may dim: the phone decides */ }
}
document.addEventListener('visibilitychange', () => {
  keepScreenOn();
  wakeUp();
});

ui.sing.addEventListener('click', async () => {
  if (audio && asleep) {
    await wakeUp();  // the tap the phone waited for
  } else if (audio) {
    stopSinging();
  } else {
    ui.sing.disabled = true;
    try {
      await startSinging();
    } catch (e) {
      stopSinging();
      ui.link.textContent = 'No microphone: ' + (e && e.name ? e.name : e);
    }
    ui.sing.disabled = false;
  }
  render();
});

ui.name.addEventListener('change', () => {
  store('corvella.name', ui.name.value.trim());
  sendName();
});

window.addEventListener('online', () => {
  if (audio && !socket) {
    retryMs = RETRY_FIRST_MS;
    connect();
  }
});

function linkState() {
  if (!audio) {
    return ['Not singing', ''];
  }
  if (asleep) {
    return ['Stopped while the phone slept: tap Resume', 'bad'];
  }
  if (reconnecting) {
    return ['Link lost, reconnecting…', 'bad'];
  }
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    return ['Connecting…', 'bad'];
  }
  const now = performance.now();
  if (now - lastAckMs < ACK_SILENCE_MS) {
    return ['Connected', 'good'];
  }
  return now - openedMs < ACK_SILENCE_MS ? ['Connecting…', ''] : ['No answer', 'bad'];
}

function render() {
  ui.sing.textContent = asleep ? 'Resume' : audio ? 'Stop' : 'Sing';
  ui.sing.classList.toggle('on', !!audio);
  if (!ui.link.textContent.startsWith('No microphone') || audio) {
    const [text, tone] = linkState();
    ui.link.textContent = text;
    ui.link.className = tone;
  }
  const db = peak > 0 ? 20 * Math.log10(peak) : -100;
  const fill = Math.min(1, Math.max(0, (db + 60) / 60));
  ui.level.style.width = (fill * 100).toFixed(1) + '%';
  ui.level.style.background = db > -3 ? '#ff3b30' : db > -12 ? '#ffd60a' : '#34c759';
  peak *= 0.7;
}
setInterval(render, 100);
render();
