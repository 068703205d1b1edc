/* Install page behaviour, the same in every page template: tells the visitor's device apart,
   builds the install link and switches on the hints that fit. The look is left to style.css,
   which keys off the classes set on <html>: ua-ios / ua-android / ua-desktop, ua-inapp,
   ua-mismatch (a phone of the other platform) and is-started (install button tapped). */
(function () {
  'use strict';
  var root = document.documentElement;
  var page = document.getElementById('page');
  var kind = page.getAttribute('data-kind');
  var ua = navigator.userAgent || '';

  // iPadOS Safari asks for desktop sites with a Mac user agent; only the touch screen tells.
  var ipadAsMac = /Macintosh/.test(ua) && navigator.maxTouchPoints > 1;
  var device = /iPhone|iPad|iPod/.test(ua) || ipadAsMac ? 'ios' : /Android/.test(ua) ? 'android' : 'desktop';
  // Their built-in browsers block installs. "QQ/" is the QQ app itself, not the QQ browser.
  var inApp = /MicroMessenger|DingTalk|\bQQ\//.test(ua);

  root.classList.add('ua-' + device);
  if (inApp) root.classList.add('ua-inapp');
  if (device !== 'desktop' && device !== kind) root.classList.add('ua-mismatch');

  var install = document.getElementById('install');
  if (kind === 'ios') {
    // The manifest address may carry a query of its own, so it travels as one encoded value.
    install.href = 'itms-services://?action=download-manifest&url=' +
      encodeURIComponent(page.getAttribute('data-manifest'));
  }
  install.addEventListener('click', function () {
    root.classList.add('is-started');
  });

  var browser = document.getElementById('browser-name');
  if (browser && device === 'ios') browser.textContent = 'Safari';

  // The page address is shown as text from its link, where it sits escaped or not alike.
  var links = document.querySelectorAll('.page-link');
  for (var i = 0; i < links.length; i++) links[i].textContent = links[i].getAttribute('href');
})();
