/* qvnWebSockets 2022.4.0 - WebSocket emulation through a Flash movie.
 *
 * qvnFlashWebSocket(url, protocols) behaves as a WebSocket whose socket lives in a Flash movie
 * (by default "/WebSocketMain.swf" of the server, which also answers the movie's
 * "<policy-file-request/>" on the same port). The movie and this script talk through the
 * external interface:
 *   script -> movie: movie.qvnCreate(id, url, protocolsCsv), movie.qvnSend(id, text),
 *                    movie.qvnClose(id, code, reason)
 *   movie -> script: qvnFlashWebSocket.__dispatch(id, type, data)
 *                    type "open" (data: subprotocol), "message", "error", "close" (data: code)
 *   movie -> script: qvnFlashWebSocket.__ready() once its interface is up.
 * Browsers no longer run Flash: isSupported() is false there, and nothing here replaces the
 * browser's own WebSocket. The movie the server ships is an empty placeholder; an application
 * that still serves a Flash-capable runtime supplies its own movie (qvnFlashWebSocket.movieUrl).
 */
(function (global) {
  'use strict';
  if (global.qvnFlashWebSocket) return;

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;
  var sockets = {};
  var nextId = 1;
  var movie = null;
  var ready = false;
  var waiting = [];

  function flashPresent() {
    try {
      if (global.navigator && navigator.mimeTypes && navigator.mimeTypes['application/x-shockwave-flash'] &&
          navigator.mimeTypes['application/x-shockwave-flash'].enabledPlugin) return true;
      if (global.ActiveXObject) { new global.ActiveXObject('ShockwaveFlash.ShockwaveFlash'); return true; }
    } catch (e) { /* no plug-in */ }
    return false;
  }

  function embed() {
    if (movie || !global.document) return;
    var holder = document.createElement('div');
    holder.style.position = 'absolute';
    holder.style.left = '-10px';
    holder.style.top = '-10px';
    var url = qvnFlashWebSocket.movieUrl;
    holder.innerHTML = '<object id="qvnFlashWebSocketMovie" type="application/x-shockwave-flash" data="' +
      url + '" width="1" height="1"><param name="movie" value="' + url +
      '"><param name="allowScriptAccess" value="always"></object>';
    (document.body || document.documentElement).appendChild(holder);
    movie = document.getElementById('qvnFlashWebSocketMovie');
  }

  function whenReady(fn) {
    if (ready) fn(); else { waiting.push(fn); embed(); }
  }

  function qvnFlashWebSocket(url, protocols) {
    if (!(this instanceof qvnFlashWebSocket)) return new qvnFlashWebSocket(url, protocols);
    if (!qvnFlashWebSocket.isSupported()) throw new Error('Flash is not available in this browser');
    this.url = String(url);
    this.readyState = CONNECTING;
    this.protocol = '';
    this.extensions = '';
    this.bufferedAmount = 0;
    this.onopen = this.onmessage = this.onerror = this.onclose = null;
    this._listeners = {};
    this._id = nextId++;
    sockets[this._id] = this;
    var self = this;
    var list = protocols === undefined || protocols === null ? [] : (typeof protocols === 'string' ? [protocols] : protocols);
    whenReady(function () { movie.qvnCreate(self._id, self.url, list.join(',')); });
  }

  qvnFlashWebSocket.CONNECTING = qvnFlashWebSocket.prototype.CONNECTING = CONNECTING;
  qvnFlashWebSocket.OPEN = qvnFlashWebSocket.prototype.OPEN = OPEN;
  qvnFlashWebSocket.CLOSING = qvnFlashWebSocket.prototype.CLOSING = CLOSING;
  qvnFlashWebSocket.CLOSED = qvnFlashWebSocket.prototype.CLOSED = CLOSED;
  qvnFlashWebSocket.transport = 'flash';
  qvnFlashWebSocket.movieUrl = '/WebSocketMain.swf';
  qvnFlashWebSocket.isSupported = flashPresent;

  qvnFlashWebSocket.__ready = function () {
    ready = true;
    var fns = waiting;
    waiting = [];
    for (var i = 0; i < fns.length; i++) fns[i]();
  };

  qvnFlashWebSocket.__dispatch = function (id, type, data) {
    var ws = sockets[id];
    if (!ws) return;
    // Leave the movie's call stack before running page code.
    setTimeout(function () { ws._event(type, data); }, 0);
  };

  var proto = qvnFlashWebSocket.prototype;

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

  proto._event = function (type, data) {
    if (type === 'open') {
      this.readyState = OPEN;
      this.protocol = data || '';
      this.dispatchEvent({ type: 'open', target: this });
    } else if (type === 'message') {
      if (this.readyState === OPEN) this.dispatchEvent({ type: 'message', data: String(data), target: this });
    } else if (type === 'error') {
      this.dispatchEvent({ type: 'error', target: this });
    } else if (type === 'close') {
      var clean = this.readyState === CLOSING;
      this.readyState = CLOSED;
      delete sockets[this._id];
      this.dispatchEvent({ type: 'close', code: Number(data) || 1006, reason: '', wasClean: clean, target: this });
    }
  };

  proto.send = function (data) {
    if (this.readyState === CONNECTING) throw new Error('InvalidStateError: still connecting');
    if (typeof data !== 'string') throw new TypeError('this transport carries text only');
    if (this.readyState === OPEN) movie.qvnSend(this._id, data);
  };

  proto.close = function (code, reason) {
    if (this.readyState === CLOSING || this.readyState === CLOSED) return;
    var self = this;
    this.readyState = CLOSING;
    whenReady(function () { movie.qvnClose(self._id, code || 1000, reason || ''); });
  };

  global.qvnFlashWebSocket = qvnFlashWebSocket;
  if (typeof global.WebSocket === 'undefined' && flashPresent()) global.WebSocket = qvnFlashWebSocket;
})(typeof window !== 'undefined' ? window : this);
