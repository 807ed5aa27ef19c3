/* qvnWebSockets 2022.4.0 - browser client for a qvnWebSockets server.
 *
 *   var ws = new qvnWebSocket('ws://host:port/path', {
 *     protocols: ['chat'],          // offered subprotocols, in order of preference
 *     reconnect: true,              // reconnect after a connection is lost (not after close())
 *     reconnectDelay: 1000,         // first wait in ms, doubled up to maxReconnectDelay
 *     maxReconnectDelay: 30000,
 *     maxReconnectAttempts: 0,      // 0: no limit
 *     transports: ['websocket', 'sse', 'flash']   // tried in this order when available
 *   });
 *   ws.onopen = function (e) { ws.send('hello'); ws.send(new Uint8Array([1, 2, 3])); };
 *   ws.onmessage = function (e) { e.data is a string, or an ArrayBuffer for binary };
 *   ws.onclose = function (e) { e.code, e.reason, e.willReconnect };
 *   ws.onerror = function (e) { };
 *   ws.onreconnect = function (e) { e.attempt, e.delay };
 *   ws.close(1000, 'bye');
 *
 * Transports: the browser's WebSocket; where there is none (or the page asks for it), the
 * server-sent-events emulation (receiving over an event stream, sending by XHR posts to
 * "/qvn/xhr/<GUID>"), then the Flash emulation. The emulation scripts come with this one when
 * the server has its fallbacks on ("/qvnWebSockets.js" then carries them first). They carry text
 * only: sending binary data over them raises a TypeError.
 * Messages sent before the connection is open wait for it and go out in order.
 * ws.transport tells which transport is in use, ws.protocol the subprotocol chosen.
 */
(function (global) {
  'use strict';

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;
  var NativeWebSocket = global.WebSocket;
  if (NativeWebSocket && (NativeWebSocket === global.qvnSSEWebSocket || NativeWebSocket === global.qvnFlashWebSocket))
    NativeWebSocket = undefined;

  function available(name) {
    if (name === 'websocket') return !!NativeWebSocket;
    if (name === 'sse') return !!(global.qvnSSEWebSocket && global.qvnSSEWebSocket.isSupported());
    if (name === 'flash') return !!(global.qvnFlashWebSocket && global.qvnFlashWebSocket.isSupported());
    return false;
  }

  function create(name, url, protocols) {
    if (name === 'websocket') {
      var ws = new NativeWebSocket(url, protocols);
      ws.binaryType = 'arraybuffer';
      return ws;
    }
    if (name === 'sse') return new global.qvnSSEWebSocket(url, protocols);
    return new global.qvnFlashWebSocket(url, protocols);
  }

  function isBinary(data) {
    return typeof data !== 'string' && data !== null && data !== undefined &&
      ((global.ArrayBuffer && (data instanceof ArrayBuffer || ArrayBuffer.isView(data))) ||
       (global.Blob && data instanceof Blob));
  }

  function qvnWebSocket(url, options) {
    if (!(this instanceof qvnWebSocket)) return new qvnWebSocket(url, options);
    options = options || {};
    this.url = String(url);
    this.protocols = options.protocols === undefined ? [] :
      (typeof options.protocols === 'string' ? [options.protocols] : options.protocols.slice());
    this.reconnect = options.reconnect !== false;
    this.reconnectDelay = options.reconnectDelay || 1000;
    this.maxReconnectDelay = options.maxReconnectDelay || 30000;
    this.maxReconnectAttempts = options.maxReconnectAttempts || 0;
    this.transports = (options.transports || ['websocket', 'sse', 'flash']).slice();
    this.readyState = CONNECTING;
    this.transport = '';
    this.protocol = '';
    this.onopen = this.onmessage = this.onclose = this.onerror = this.onreconnect = null;
    this._listeners = {};
    this._queue = [];
    this._socket = null;
    this._attempt = 0;
    this._timer = null;
    this._closedByUser = false;
    this._connect();
  }

  qvnWebSocket.CONNECTING = CONNECTING;
  qvnWebSocket.OPEN = OPEN;
  qvnWebSocket.CLOSING = CLOSING;
  qvnWebSocket.CLOSED = CLOSED;
  qvnWebSocket.version = '2022.4.0';
  qvnWebSocket.available = available;

  var proto = qvnWebSocket.prototype;

  proto.addEventListener = function (type, fn) {
    (this._listeners[type] = this._listeners[type] || []).push(fn);
  };
  proto.removeEventListener = function (type, fn) {
    var l = this._listeners[type] || [];
    var i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  };
  proto._emit = function (ev) {
    ev.target = this;
    var handler = this['on' + ev.type];
    if (typeof handler === 'function') handler.call(this, ev);
    var l = (this._listeners[ev.type] || []).slice();
    for (var i = 0; i < l.length; i++) l[i].call(this, ev);
  };

  proto._connect = function () {
    var name = null;
    for (var i = 0; i < this.transports.length; i++)
      if (available(this.transports[i])) { name = this.transports[i]; break; }
    var self = this;
    if (!name) {
      this.readyState = CLOSED;
      setTimeout(function () {
        self._emit({ type: 'error', message: 'no transport available' });
        self._emit({ type: 'close', code: 1006, reason: 'no transport available', wasClean: false, willReconnect: false });
      }, 0);
      return;
    }
    this.readyState = CONNECTING;
    this.transport = name;
    var socket;
    try {
      socket = create(name, this.url, this.protocols);
    } catch (e) {
      setTimeout(function () { self._lost(1006, String(e && e.message || e), false); }, 0);
      return;
    }
    this._socket = socket;
    socket.onopen = function () {
      if (self._socket !== socket) return;
      self.readyState = OPEN;
      self.protocol = socket.protocol || '';
      self._attempt = 0;
      self._emit({ type: 'open' });
      var waiting = self._queue;
      self._queue = [];
      for (var j = 0; j < waiting.length && self.readyState === OPEN; j++) self._write(waiting[j]);
    };
    socket.onmessage = function (e) {
      if (self._socket !== socket) return;
      var data = e.data;
      if (global.Blob && data instanceof Blob && data.arrayBuffer) {
        data.arrayBuffer().then(function (b) { self._emit({ type: 'message', data: b, binary: true }); });
        return;
      }
      self._emit({ type: 'message', data: data, binary: typeof data !== 'string' });
    };
    socket.onerror = function () {
      if (self._socket !== socket) return;
      self._emit({ type: 'error' });
    };
    socket.onclose = function (e) {
      if (self._socket !== socket) return;
      self._socket = null;
      self._lost(e.code || 1006, e.reason || '', !!e.wasClean);
    };
  };

  proto._lost = function (code, reason, wasClean) {
    var again = this.reconnect && !this._closedByUser && code !== 1000 &&
      (!this.maxReconnectAttempts || this._attempt < this.maxReconnectAttempts);
    this.readyState = again ? CONNECTING : CLOSED;
    this._emit({ type: 'close', code: code, reason: reason, wasClean: wasClean, willReconnect: again });
    if (!again) { this._queue = []; return; }
    this._attempt++;
    var delay = Math.min(this.maxReconnectDelay, this.reconnectDelay * Math.pow(2, this._attempt - 1));
    var self = this;
    this._emit({ type: 'reconnect', attempt: this._attempt, delay: delay });
    this._timer = setTimeout(function () {
      self._timer = null;
      if (!self._closedByUser) self._connect();
    }, delay);
  };

  proto._write = function (data) {
    if (isBinary(data) && this.transport !== 'websocket')
      throw new TypeError('the ' + this.transport + ' transport carries text only');
    this._socket.send(data);
  };

  proto.send = function (data) {
    if (this.readyState === OPEN) { this._write(data); return; }
    if (this.readyState === CONNECTING) {
      if (isBinary(data) && this.transport && this.transport !== 'websocket')
        throw new TypeError('the ' + this.transport + ' transport carries text only');
      this._queue.push(data);
      return;
    }
    throw new Error('InvalidStateError: the connection is closed');
  };

  proto.close = function (code, reason) {
    this._closedByUser = true;
    if (this._timer) { clearTimeout(this._timer); this._timer = null; }
    this._queue = [];
    if (this._socket && (this.readyState === OPEN || this.readyState === CONNECTING)) {
      this.readyState = CLOSING;
      this._socket.close(code || 1000, reason || '');
    } else if (this.readyState !== CLOSED) {
      this.readyState = CLOSED;
    }
  };

  global.qvnWebSocket = qvnWebSocket;
  if (typeof module !== 'undefined' && module.exports) module.exports = qvnWebSocket;
})(typeof window !== 'undefined' ? window : this);
