// Voice transcription module
// Speech to text for sketch annotations, voice commands and page code: microphone audio streamed through the proxy's relay, else the browser's own recognition.
(function() {
  'use strict';

  const PREFIX = '[Korvane Voice]';
  const SAMPLE_RATE = 16000;
  const FRAME_SAMPLES = 4096;
  const NO_RECOGNITION = 'No speech recognition available. Proxy not connected and Web Speech API unavailable.';
  const NOT_CONNECTED = 'Voice unavailable: this page is not connected to its proxy.';
  const CONNECTION_LOST = 'Voice stopped: this page lost its connection to the proxy.';

  const core = window.__korvane_core;

  const voiceState = {
    isInitialized: false,
    isListening: false,
    provider: null,
    mode: 'annotate',
    transcript: '',
    interimTranscript: '',
    targetPosition: null,
    onResult: null,
    onError: null,
    onStateChange: null,
    // proxy provider
    mediaStream: null,
    audioContext: null,
    processor: null,
    source: null,
    // Web Speech provider
    recognition: null,
    recognitionRunning: false,
    config: {
      language: 'en-US',
      interimResults: true,
      continuous: false,
      model: 'nova-3',
    },
  };

  // Bumped by every start and stop: a microphone grant that arrives after
  // the session it was asked for has ended is released at once.
  let generation = 0;
  let handlerRegistered = false;
  // The proxy capture under way (from start until it ends), and the id its
  // messages carry: replies for an earlier capture (a late voice_stopped,
  // say) are not this one's.
  let capturing = false;
  let voiceId = null;
  let voiceSeq = 0;

  // ---- Commands ----

  const COLORS = [
    ['red', '#e53935'], ['blue', '#1e88e5'], ['green', '#43a047'], ['black', '#1e1e1e'],
    ['white', '#ffffff'], ['yellow', '#fdd835'], ['orange', '#fb8c00'], ['purple', '#8e24aa'],
  ];

  function words(list) {
    return new RegExp('\\b(?:' + list.map((w) => w.replace(/ /g, '\\s+')).join('|') + ')\\b');
  }

  // In order; the first match wins.
  const COMMANDS = [
    [words(['select', 'selection', 'pointer']), { tool: 'select' }],
    [words(['rectangle', 'rect', 'box']), { tool: 'rectangle' }],
    [words(['circle', 'ellipse', 'oval']), { tool: 'ellipse' }],
    [words(['line']), { tool: 'line' }],
    [words(['arrow']), { tool: 'arrow' }],
    [words(['pen', 'draw', 'freedraw', 'freehand']), { tool: 'freedraw' }],
    [words(['text', 'label']), { tool: 'text' }],
    [words(['note', 'sticky', 'sticky note']), { tool: 'note' }],
    [words(['button']), { tool: 'button' }],
    [words(['input', 'input field', 'text field']), { tool: 'input' }],
    [words(['image', 'picture', 'placeholder']), { tool: 'image' }],
    [words(['eraser', 'erase', 'delete tool']), { tool: 'eraser' }],
    [words(['undo']), { action: 'undo' }],
    [words(['redo']), { action: 'redo' }],
    [words(['save', 'send', 'done', 'finish']), { action: 'save' }],
    [words(['clear', 'clear all', 'delete all']), { action: 'clear' }],
    [words(['close', 'exit', 'cancel']), { action: 'close' }],
    [words(['delete', 'remove']), { action: 'delete' }],
  ].concat(COLORS.map(([name, hex]) => [words(['color ' + name]), { color: hex }]), [
    [/\b(?:thin|fine)(?:\s+(?:stroke|line))?\b/, { strokeWidth: 1 }],
    [/\bmedium(?:\s+(?:stroke|line))?\b/, { strokeWidth: 2 }],
    [/\b(?:thick|bold)(?:\s+(?:stroke|line))?\b/, { strokeWidth: 4 }],
  ]);

  function parseCommand(text) {
    const t = String(text === undefined || text === null ? '' : text).toLowerCase().trim();
    if (!t) return null;
    for (const [pattern, command] of COMMANDS) {
      if (pattern.test(t)) return Object.assign({}, command);
    }
    return null;
  }

  function executeCommand(text) {
    const command = parseCommand(text);
    if (!command) {
      console.log(PREFIX + ' Unrecognized command:', text);
      return null;
    }
    try {
      document.dispatchEvent(new CustomEvent('korvane-voice-command', { detail: command }));
    } catch (e) {
      console.error(PREFIX + ' Command dispatch failed:', e);
    }
    return command;
  }

  // ---- Callbacks ----

  function call(name, arg) {
    const fn = voiceState[name];
    if (typeof fn !== 'function') return;
    try {
      fn(arg);
    } catch (e) {
      console.error(PREFIX + ' ' + name + ' callback failed:', e);
    }
  }

  function setListening(listening) {
    voiceState.isListening = listening;
    call('onStateChange', { isListening: listening, provider: voiceState.provider, mode: voiceState.mode });
  }

  function reportError(error, message) {
    call('onError', { error: error, message: message });
  }

  // ---- Transcripts ----

  function handleTranscript(transcript, isFinal, confidence) {
    if (isFinal) {
      voiceState.transcript = transcript;
      voiceState.interimTranscript = '';
    } else {
      voiceState.interimTranscript = transcript;
    }
    const mode = voiceState.mode;
    call('onResult', {
      transcript: transcript,
      isFinal: isFinal,
      confidence: confidence,
      mode: mode,
      position: voiceState.targetPosition,
    });
    if (!isFinal) return;
    if (mode === 'command') executeCommand(transcript);
    if (core) {
      core.send('custom_log', {
        level: 'info',
        message: '[Voice] ' + (mode === 'command' ? 'Command: ' : 'Transcript: ') + transcript,
        data: { mode: mode, provider: voiceState.provider, confidence: confidence },
        timestamp: Date.now(),
      });
    }
  }

  // ---- Proxy provider ----

  function releaseAudio() {
    const s = voiceState;
    try {
      if (s.processor) {
        s.processor.onaudioprocess = null;
        s.processor.disconnect();
      }
    } catch (e) { /* already gone */ }
    try {
      if (s.source) s.source.disconnect();
    } catch (e) { /* already gone */ }
    try {
      if (s.audioContext && s.audioContext.state !== 'closed') s.audioContext.close();
    } catch (e) { /* already closed */ }
    if (s.mediaStream) {
      for (const track of s.mediaStream.getTracks()) {
        try {
          track.stop();
        } catch (e) { /* already stopped */ }
      }
    }
    s.processor = null;
    s.source = null;
    s.audioContext = null;
    s.mediaStream = null;
  }

  function handleProxyMessage(message) {
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    if (typeof message.voice_id === 'string' && message.voice_id !== voiceId) return;
    switch (message.type) {
      case 'voice_ready':
        // A capture stopped before the relay was ready stays stopped.
        if (capturing) setListening(true);
        break;
      case 'voice_transcript':
        handleTranscript(String(message.transcript || ''), message.is_final === true,
          typeof message.confidence === 'number' ? message.confidence : 0);
        break;
      case 'voice_stopped':
        capturing = false;
        setListening(false);
        releaseAudio();
        break;
      case 'voice_error': {
        const text = String(message.error || 'Voice error');
        console.error(PREFIX + ' Proxy error:', text);
        capturing = false;
        setListening(false);
        reportError(text, text);
        releaseAudio();
        break;
      }
      default:
        break;  // voice_speech_started, voice_utterance_end and the rest
    }
  }

  // Float samples at the context's rate to 16 kHz PCM16 frames of 4096
  // samples. A browser that does not honour the 16 kHz context gets linear
  // resampling, so the service is always told the truth about the rate.
  function makeEncoder(inputRate, emit) {
    const step = inputRate / SAMPLE_RATE;
    let frame = new Int16Array(FRAME_SAMPLES);
    let filled = 0;
    let pos = 0;        // position of the next output sample, in input samples from the block start
    let previous = 0;   // the last sample of the previous block (index -1)

    function put(sample) {
      const s = Math.max(-1, Math.min(1, sample));
      frame[filled++] = s < 0 ? s * 0x8000 : s * 0x7fff;
      if (filled === FRAME_SAMPLES) {
        emit(frame.buffer);
        frame = new Int16Array(FRAME_SAMPLES);
        filled = 0;
      }
    }

    return function encode(input) {
      if (step === 1) {
        for (let i = 0; i < input.length; i++) put(input[i]);
        return;
      }
      const last = input.length - 1;
      for (; pos <= last; pos += step) {
        const i = Math.floor(pos);
        const frac = pos - i;
        const a = i < 0 ? previous : input[i];
        const b = i < last ? input[i + 1] : a;
        put(a + (b - a) * frac);
      }
      pos -= input.length;
      previous = input[input.length - 1];
    };
  }

  function openAudio(stream) {
    let ctx = null;
    let source = null;
    const Ctx = window.AudioContext || window.webkitAudioContext;
    try {
      ctx = new Ctx({ sampleRate: SAMPLE_RATE });
      source = ctx.createMediaStreamSource(stream);
    } catch (e) {
      // Some browsers refuse a context whose rate differs from the
      // microphone's: take the default rate and resample.
      try {
        if (ctx) ctx.close();
      } catch (e2) { /* ignore */ }
      ctx = new Ctx();
      source = ctx.createMediaStreamSource(stream);
    }
    const processor = ctx.createScriptProcessor(FRAME_SAMPLES, 1, 1);
    const encode = makeEncoder(ctx.sampleRate, (buffer) => {
      if (voiceState.isListening && core) core.sendBinary(buffer);
    });
    processor.onaudioprocess = (event) => encode(event.inputBuffer.getChannelData(0));
    source.connect(processor);
    processor.connect(ctx.destination);
    if (ctx.state === 'suspended' && typeof ctx.resume === 'function') ctx.resume().catch(() => {});
    voiceState.audioContext = ctx;
    voiceState.source = source;
    voiceState.processor = processor;
  }

  // The channel closed: the relay's session ended with it, so the capture
  // stops here too and the callbacks hear it.
  function connectionChanged(open) {
    if (open || voiceState.provider !== 'proxy' || !capturing) return;
    ++generation;
    capturing = false;
    releaseAudio();
    setListening(false);
    reportError('disconnected', CONNECTION_LOST);
  }

  function startProxy() {
    const mine = ++generation;
    // Starting again while listening replaces the capture (the proxy
    // replaces the session); the old microphone and context are let go.
    releaseAudio();
    capturing = true;
    voiceId = 'voice-' + Date.now().toString(36) + '-' + (++voiceSeq);
    const id = voiceId;
    const media = navigator.mediaDevices;
    if (!media || typeof media.getUserMedia !== 'function') {
      capturing = false;
      console.error(PREFIX + ' Microphone access denied:', 'getUserMedia unavailable');
      reportError('mic-denied', 'Microphone access denied');
      return;
    }
    media.getUserMedia({ audio: { channelCount: 1, sampleRate: SAMPLE_RATE, echoCancellation: true, noiseSuppression: true } })
      .then((stream) => {
        if (mine !== generation) {
          for (const track of stream.getTracks()) track.stop();
          return;
        }
        voiceState.mediaStream = stream;
        const sent = core.send('voice_start', {
          language: String(voiceState.config.language || 'en').split('-')[0],
          model: voiceState.config.model,
          voice_id: id,
        });
        if (sent === false) {
          // The channel went while the browser asked for the microphone.
          capturing = false;
          releaseAudio();
          setListening(false);
          reportError('not-connected', NOT_CONNECTED);
          return;
        }
        try {
          openAudio(stream);
        } catch (e) {
          console.error(PREFIX + ' Audio capture failed:', e);
          core.send('voice_stop', { voice_id: id });
          capturing = false;
          releaseAudio();
          reportError('audio-capture', 'Audio capture failed: ' + (e && e.message ? e.message : String(e)));
          return;
        }
        setListening(true);
      }, (err) => {
        if (mine !== generation) return;
        capturing = false;
        console.error(PREFIX + ' Microphone access denied:', err);
        reportError('mic-denied', 'Microphone access denied');
      });
  }

  function stopProxy() {
    ++generation;
    capturing = false;
    if (core) core.send('voice_stop', voiceId ? { voice_id: voiceId } : {});
    releaseAudio();
  }

  // ---- Web Speech provider ----

  const WEB_SPEECH_ERRORS = {
    'no-speech': 'No speech detected. Please try again.',
    'aborted': 'Speech recognition aborted.',
    'audio-capture': 'Microphone not available. Check permissions.',
    'network': 'Network error. Check your connection.',
    'not-allowed': 'Microphone permission denied.',
    'service-not-allowed': 'Speech recognition service not allowed.',
    'bad-grammar': 'Grammar error in speech recognition.',
    'language-not-supported': 'Language not supported.',
  };

  function recognizerClass() {
    return window.SpeechRecognition || window.webkitSpeechRecognition || null;
  }

  function makeRecognizer() {
    const Recognition = recognizerClass();
    const r = new Recognition();
    r.continuous = voiceState.config.continuous;
    r.interimResults = voiceState.config.interimResults;
    r.lang = voiceState.config.language;
    r.maxAlternatives = 1;
    r.onstart = () => {
      voiceState.recognitionRunning = true;
      setListening(true);
    };
    r.onend = () => {
      voiceState.recognitionRunning = false;
      setListening(false);
    };
    r.onresult = (event) => {
      const result = event.results[event.results.length - 1];
      if (!result || !result[0]) return;
      handleTranscript(result[0].transcript, result.isFinal === true, result[0].confidence || 0);
    };
    r.onerror = (event) => {
      const code = event && event.error ? event.error : 'unknown';
      console.error(PREFIX + ' Web Speech error:', code);
      voiceState.isListening = false;
      call('onStateChange', { isListening: false, provider: voiceState.provider, mode: voiceState.mode });
      reportError(code, WEB_SPEECH_ERRORS[code] || 'Unknown error: ' + code);
    };
    return r;
  }

  function startWebSpeech() {
    const r = voiceState.recognition || (voiceState.recognition = makeRecognizer());
    r.continuous = voiceState.config.continuous;
    r.interimResults = voiceState.config.interimResults;
    r.lang = voiceState.config.language;
    if (voiceState.recognitionRunning) return;
    try {
      r.start();
    } catch (e) {
      // InvalidStateError: already started.
    }
  }

  function stopWebSpeech() {
    if (!voiceState.recognition) return;
    try {
      voiceState.recognition.stop();
    } catch (e) { /* not started */ }
  }

  // ---- API ----

  function takeOptions(options) {
    if (!options || typeof options !== 'object') return;
    const c = voiceState.config;
    if (typeof options.language === 'string' && options.language) c.language = options.language;
    if (typeof options.model === 'string' && options.model) c.model = options.model;
    if (typeof options.continuous === 'boolean') c.continuous = options.continuous;
    if (typeof options.interimResults === 'boolean') c.interimResults = options.interimResults;
    for (const name of ['onResult', 'onError', 'onStateChange']) {
      if (typeof options[name] === 'function') voiceState[name] = options[name];
    }
  }

  function isSupported() {
    const proxy = !!(core && core.isConnected());
    const webspeech = !!recognizerClass();
    return { proxy: proxy, webspeech: webspeech, any: proxy || webspeech };
  }

  // The provider is chosen once; a later call only takes new options and
  // callbacks (the panel and the sketch both use the module).
  function init(options) {
    takeOptions(options);
    if (voiceState.isInitialized) return { success: true, provider: voiceState.provider };
    const supported = isSupported();
    if (supported.proxy) {
      voiceState.provider = 'proxy';
      if (!handlerRegistered) {
        core.onMessage(handleProxyMessage);
        handlerRegistered = true;
      }
    } else if (supported.webspeech) {
      voiceState.provider = 'webspeech';
    } else {
      const failure = { success: false, error: NO_RECOGNITION };
      reportError(NO_RECOGNITION, NO_RECOGNITION);
      return failure;
    }
    voiceState.isInitialized = true;
    return { success: true, provider: voiceState.provider };
  }

  function start(mode, position) {
    if (!voiceState.isInitialized) {
      const r = init();
      if (!r.success) return r;
    }
    voiceState.mode = mode || 'annotate';
    voiceState.targetPosition = position || null;
    voiceState.transcript = '';
    voiceState.interimTranscript = '';
    if (voiceState.provider === 'proxy') {
      // Nothing could reach the relay: fail now rather than show listening.
      if (!core.isConnected()) {
        setListening(false);
        reportError('not-connected', NOT_CONNECTED);
        return { success: false, error: NOT_CONNECTED };
      }
      startProxy();
    } else {
      startWebSpeech();
    }
    return { success: true, provider: voiceState.provider, mode: voiceState.mode };
  }

  function stop() {
    if (voiceState.provider === 'proxy') {
      stopProxy();
    } else if (voiceState.provider === 'webspeech') {
      stopWebSpeech();
    }
    setListening(false);
    return { success: true };
  }

  function toggle(mode, position) {
    return voiceState.isListening ? stop() : start(mode, position);
  }

  function setMode(mode) {
    voiceState.mode = mode || 'annotate';
    return { success: true, mode: voiceState.mode };
  }

  function getStatus() {
    return {
      isInitialized: voiceState.isInitialized,
      isListening: voiceState.isListening,
      provider: voiceState.provider,
      mode: voiceState.mode,
      transcript: voiceState.transcript,
      interimTranscript: voiceState.interimTranscript,
    };
  }

  function configure(options) {
    takeOptions(options);
    return { success: true, config: Object.assign({}, voiceState.config) };
  }

  if (core && typeof core.onConnectionChange === 'function') core.onConnectionChange(connectionChanged);

  window.__korvane_voice = {
    init: init,
    start: start,
    stop: stop,
    toggle: toggle,
    setMode: setMode,
    getStatus: getStatus,
    configure: configure,
    isSupported: isSupported,
    executeCommand: executeCommand,
    parseCommand: parseCommand,
    state: voiceState,
  };
})();
