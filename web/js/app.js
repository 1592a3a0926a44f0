// Until the dashboard arrives: shows whether the manager answers.
(function () {
  'use strict';
  var el = document.getElementById('health');
  fetch('/health')
    .then(function (r) { return r.json(); })
    .then(function (body) { el.textContent = body.status === 'ok' ? 'Service operationnel' : 'Service indisponible'; })
    .catch(function () { el.textContent = 'Service indisponible'; });
})();
