/* The install page's device check, the same in every page template. A development or ad hoc build
   installs only on the devices its profile lists; the page carries the SHA-256 of each listed UDID
   (never the UDID) in data-udid-hashes, and a tester who pastes a UDID learns whether it is one of
   them. What is pasted is trimmed and upper-cased and hashed as UTF-8, as the page set builder
   hashes the listed ones. The hash is made here: pages are served over plain http too, where the
   browser offers no crypto.subtle. */
var plumexSha256 = (function () {
  'use strict';
  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2];

  // The text's UTF-8 bytes; an unpaired surrogate counts as U+FFFD, as TextEncoder has it.
  function utf8(text) {
    var bytes = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) {
        bytes.push(c);
      } else if (c < 0x800) {
        bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      } else if (c < 0x10000) {
        bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      } else {
        bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
    }
    return bytes;
  }

  function rotate(x, n) { return (x >>> n) | (x << (32 - n)); }

  // SHA-256 (FIPS 180-4) of the text's UTF-8 bytes, as 64 lower-case hexadecimal digits.
  return function (text) {
    var bytes = utf8(String(text));
    var bits = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    // The length in bits as 64 bits, big-endian; a page never hashes 512 MiB, the high word is 0.
    bytes.push(0, 0, 0, 0, (bits >>> 24) & 255, (bits >>> 16) & 255, (bits >>> 8) & 255, bits & 255);
    var h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    var w = new Array(64);
    for (var at = 0; at < bytes.length; at += 64) {
      for (var t = 0; t < 16; t++) {
        var j = at + t * 4;
        w[t] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (t = 16; t < 64; t++) {
        var s0 = rotate(w[t - 15], 7) ^ rotate(w[t - 15], 18) ^ (w[t - 15] >>> 3);
        var s1 = rotate(w[t - 2], 17) ^ rotate(w[t - 2], 19) ^ (w[t - 2] >>> 10);
        w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
      for (t = 0; t < 64; t++) {
        var t1 = (hh + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
        var t2 = ((rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0;
        d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
      h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + hh) | 0;
    }
    var hex = '';
    for (var i = 0; i < 8; i++) hex += ('0000000' + (h[i] >>> 0).toString(16)).slice(-8);
    return hex;
  };
})();

(function () {
  'use strict';
  var section = document.getElementById('devices');
  var form = document.getElementById('udid-check');
  var field = document.getElementById('udid');
  var result = document.getElementById('udid-result');
  if (!section || !form || !field || !result) return;
  var hashes = (section.getAttribute('data-udid-hashes') || '').split(/\s+/);
  // A whole UDID: the 25-character form of newer devices or the 40 hexadecimal digits of older ones.
  var whole = /^(?:[0-9A-F]{8}-[0-9A-F]{16}|[0-9A-F]{40})$/;

  function normalised() { return field.value.trim().toUpperCase(); }

  function tell(state, text) {
    result.className = 'udid-result' + (state ? ' is-' + state : '');
    result.textContent = text;
  }

  function check() {
    var udid = normalised();
    if (!udid) {
      tell('', '');
      return;
    }
    if (hashes.indexOf(plumexSha256(udid)) >= 0) tell('yes', '此设备可以安装');
    else tell('no', '此设备未登记');
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    check();
  });
  // A pasted UDID is answered at once; while one is typed, only when it is whole (or on Enter).
  field.addEventListener('input', function () {
    if (whole.test(normalised())) check();
    else tell('', '');
  });
  form.hidden = false;
})();
