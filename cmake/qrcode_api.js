
// QRCode: the drawing interface the pages call, over the qrcode-generator encoder above.
//   new QRCode(element or id, {text, width, height, colorDark, colorLight, correctLevel})
//   new QRCode(element or id, text)
//   makeCode(text), clear(), QRCode.CorrectLevel.{L, M, Q, H}
// Text is encoded as UTF-8 bytes without a byte-order mark, so that Chinese addresses read
// back exactly as they were given; the code is drawn on a canvas of the given size.
(function (global) {
  'use strict';
  var encoder = global.qrcode;
  encoder.stringToBytes = encoder.stringToBytesFuncs['UTF-8'];
  var LEVEL_NAMES = { 1: 'L', 0: 'M', 3: 'Q', 2: 'H' };

  function QRCode(element, options) {
    if (typeof element === 'string') element = document.getElementById(element);
    if (typeof options === 'string') options = { text: options };
    this._options = { text: '', width: 256, height: 256, colorDark: '#000000', colorLight: '#ffffff',
      correctLevel: QRCode.CorrectLevel.H };
    for (var key in options || {}) {
      if (Object.prototype.hasOwnProperty.call(options, key)) this._options[key] = options[key];
    }
    this._element = element;
    if (this._options.text) this.makeCode(this._options.text);
  }

  QRCode.CorrectLevel = { L: 1, M: 0, Q: 3, H: 2 };

  QRCode.prototype.makeCode = function (text) {
    var options = this._options;
    var code = encoder(0, LEVEL_NAMES[options.correctLevel] || 'M');
    code.addData(String(text), 'Byte');
    code.make();
    var count = code.getModuleCount();
    var width = Math.round(options.width);
    var height = Math.round(options.height);
    var canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    var drawing = canvas.getContext('2d');
    drawing.fillStyle = options.colorLight;
    drawing.fillRect(0, 0, width, height);
    drawing.fillStyle = options.colorDark;
    for (var row = 0; row < count; row++) {
      var top = Math.round(row * height / count);
      var bottom = Math.round((row + 1) * height / count);
      for (var column = 0; column < count; column++) {
        if (!code.isDark(row, column)) continue;
        var left = Math.round(column * width / count);
        var right = Math.round((column + 1) * width / count);
        drawing.fillRect(left, top, right - left, bottom - top);
      }
    }
    this.clear();
    this._element.appendChild(canvas);
    this._element.title = String(text);
  };

  QRCode.prototype.clear = function () {
    while (this._element.firstChild) this._element.removeChild(this._element.firstChild);
  };

  global.QRCode = QRCode;
})(this);
