/* qvnWebSockets 2022.4.0 - WebSocket emulation over server-sent events.
 *
 * qvnSSEWebSocket(url, protocols) behaves as a WebSocket that can only carry text:
 * - receiving: a GET with "Accept: text/event-stream" to the server; its first data event is the
 *   connection's GUID (sent twice), every later data event is a message;
 * - sending: each message is the body of a POST to "/qvn/xhr/<GUID>", one at a time and in order.
 * The subprotocol travels in the request path; the server picks the first of its own names that
 * occurs there. Where the browser can stream a fetch body the script reads the event stream
 * itself; otherwise the browser's EventSource reads it.
 * When the browser has no WebSocket at all, window.WebSocket becomes this class.
 */
(function (global) {
  'use strict';
  if (global.qvnSSEWebSocket) return;

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  function toHttp(url) {
    return String(url).replace(/^ws(s?):/i, 'http$1:');
  }

  function origin(url) {
    var m = /^(https?:\/\/[^\/?#]+)/i.exec(url);
    return m ? m[1] : '';
  }

  function protocolList(protocols) {
    if (protocols === undefined || protocols === null) return [];
    return (typeof protocols === 'string' ? [protocols] : protocols).slice();
  }

  function qvnSSEWebSocket(url, protocols) {
    if (!(this instanceof qvnSSEWebSocket)) return new qvnSSEWebSocket(url, protocols);
    this.url = String(url);
    this.readyState = CONNECTING;
    this.protocol = '';
    this.extensions = '';
    this.binaryType = 'blob';
    this.bufferedAmount = 0;
    this.guid = '';
    this.onopen = this.onmessage = this.onerror = this.onclose = null;
    this._listeners = {};
    this._protocols = protocolList(protocols);
    this._outbox = [];
    this._posting = false;
    this._skipGuid = false;
    this._event = '';
    this._lines = null;
    var base = toHttp(this.url);
    var path = '/qvn/sse/' + encodeURIComponent(this._protocols.join(',') || '-');
    this._streamUrl = origin(base) + path + '?t=' + Date.now();
    this._postBase = origin(base) + '/qvn/xhr/';
    var self = this;
    setTimeout(function () { self._start(); }, 0);
  }

  qvnSSEWebSocket.CONNECTING = qvnSSEWebSocket.prototype.CONNECTING = CONNECTING;
  qvnSSEWebSocket.OPEN = qvnSSEWebSocket.prototype.OPEN = OPEN;
  qvnSSEWebSocket.CLOSING = qvnSSEWebSocket.prototype.CLOSING = CLOSING;
  qvnSSEWebSocket.CLOSED = qvnSSEWebSocket.prototype.CLOSED = CLOSED;
  qvnSSEWebSocket.transport = 'sse';
  qvnSSEWebSocket.isSupported = function () {
    return !!(global.XMLHttpRequest && (global.EventSource || canStream()));
  };

  function canStream() {
    return !!(global.fetch && global.ReadableStream && global.TextDecoder && global.AbortController);
  }

  var proto = qvnSSEWebSocket.prototype;

  proto.addEventListener = function (type, fn) {
    (this._listeners[type] = this._listeners[type] || []).push(fn);
  };
  proto.removeEventListener = function (type, fn) {
    var l = this._listeners[type] || [];
    var i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  };
  proto.dispatchEvent = function (ev) {
    var handler = this['on' + ev.type];
    if (typeof handler === 'function') handler.call(this, ev);
    var l = (this._listeners[ev.type] || []).slice();
    for (var i = 0; i < l.length; i++) l[i].call(this, ev);
    return true;
  };

  proto._start = function () {
    if (this.readyState !== CONNECTING) return;
    if (canStream()) this._startFetch(); else this._startEventSource();
  };

  // One line of the event stream: fields gather until an empty line ends the event; the data
  // lines of one event are one message, joined by line feeds.
  proto._line = function (line) {
    if (line === '') {
      if (this._lines !== null) this._data(this._lines.join('\n'), this._event);
      this._lines = null;
      this._event = '';
      return;
    }
    if (line.charAt(0) === ':') return;
    var colon = line.indexOf(':');
    var field = colon < 0 ? line : line.slice(0, colon);
    var value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.charAt(0) === ' ') value = value.slice(1);
    if (field === 'event') this._event = value;
    else if (field === 'data') (this._lines = this._lines || []).push(value);
  };

  proto._data = function (text, eventName) {
    if (eventName === 'Ping') return;
    if (this.readyState === CONNECTING) {
      if (!/^[0-9A-Fa-f]{32}$/.test(text)) return;
      this.guid = text;
      this._skipGuid = true;
      this.readyState = OPEN;
      this.protocol = this._chosenProtocol();
      this.dispatchEvent({ type: 'open', target: this });
      this._flush();
      return;
    }
    if (this._skipGuid) {
      this._skipGuid = false;
      if (text === this.guid) return;
    }
    if (this.readyState === OPEN) this.dispatchEvent({ type: 'message', data: text, origin: origin(this._streamUrl), target: this });
  };

  // The server does not say which name it took; it takes the first of its list that occurs in
  // the path, which for a single offer is that offer.
  proto._chosenProtocol = function () {
    return this._protocols.length === 1 ? this._protocols[0] : '';
  };

  proto._startFetch = function () {
    var self = this;
    var abort = new AbortController();
    this._abort = abort;
    fetch(this._streamUrl, { headers: { 'Accept': 'text/event-stream' }, cache: 'no-store', signal: abort.signal })
      .then(function (response) {
        if (!response.ok || !response.body) throw new Error('HTTP ' + response.status);
        var reader = response.body.getReader();
        var decoder = new TextDecoder('utf-8');
        var pending = '';
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) { self._ended(1006, ''); return; }
            pending += decoder.decode(chunk.value, { stream: true });
            var lines = pending.split(/\r\n|\r|\n/);
            pending = lines.pop();
            for (var i = 0; i < lines.length; i++) self._line(lines[i]);
            return pump();
          });
        }
        return pump();
      })
      .catch(function () { self._ended(self.readyState === CLOSING ? 1000 : 1006, ''); });
  };

  proto._startEventSource = function () {
    var self = this;
    var es = new EventSource(this._streamUrl);
    this._es = es;
    es.onmessage = function (e) { self._data(String(e.data), ''); };
    es.addEventListener('Ping', function () {});
    es.onerror = function () {
      // The server closes the stream when the connection ends; EventSource would reconnect
      // and get a new GUID, which is a new connection: end this one instead.
      self._ended(self.readyState === CLOSING ? 1000 : 1006, '');
    };
  };

  proto.send = function (data) {
    if (this.readyState === CONNECTING) throw new Error('InvalidStateError: still connecting');
    if (typeof data !== 'string') throw new TypeError('this transport carries text only');
    if (this.readyState !== OPEN) return;
    this._outbox.push(data);
    this.bufferedAmount += data.length;
    this._flush();
  };

  proto._flush = function () {
    if (this._posting || !this._outbox.length || this.readyState !== OPEN) return;
    var self = this;
    var text = this._outbox.shift();
    this._posting = true;
    var xhr = new XMLHttpRequest();
    xhr.open('POST', this._postBase + this.guid, true);
    xhr.setRequestHeader('Content-Type', 'text/plain; charset=utf-8');
    xhr.onloadend = function () {
      self._posting = false;
      self.bufferedAmount = Math.max(0, self.bufferedAmount - text.length);
      if (xhr.status !== 200 && self.readyState === OPEN) {
        self.dispatchEvent({ type: 'error', target: self });
        self._ended(1006, '');
        return;
      }
      self._flush();
    };
    xhr.send(text);
  };

  proto.close = function (code, reason) {
    if (this.readyState === CLOSING || this.readyState === CLOSED) return;
    this.readyState = CLOSING;
    this._closeCode = code || 1000;
    this._closeReason = reason || '';
    this._stop();
    this._ended(this._closeCode, this._closeReason);
  };

  proto._stop = function () {
    if (this._abort) { this._abort.abort(); this._abort = null; }
    if (this._es) { this._es.close(); this._es = null; }
  };

  proto._ended = function (code, reason) {
    if (this.readyState === CLOSED) return;
    var clean = this.readyState === CLOSING;
    if (!clean && this.readyState === CONNECTING) this.dispatchEvent({ type: 'error', target: this });
    this._stop();
    this.readyState = CLOSED;
    this._outbox = [];
    this.dispatchEvent({ type: 'close', code: code, reason: reason, wasClean: clean, target: this });
  };

  global.qvnSSEWebSocket = qvnSSEWebSocket;
  if (typeof global.WebSocket === 'undefined' && qvnSSEWebSocket.isSupported()) global.WebSocket = qvnSSEWebSocket;
})(typeof window !== 'undefined' ? window : this);
