/*
 * Holds the browser side of the status display as two raw string constants, one with the markup
 * and styles, the other with the script that the markup loads from /pagina.js. The markup is
 * mostly empty containers; the script finds them by id, adds one card for each link it meets in
 * the /status answer and redraws the charts from the last /historico answer it kept. The two
 * constants therefore share element ids and class names, and the script also depends on the JSON
 * keys written by statusJson and StatusHistory::json. A change to any of these names has to be
 * made on both sides.
 */
#include "app/status_page.h"

namespace app {

// The script looks up versao, atualizado, aviso, entrada, token and links by id, so these must
// stay. Its tag comes last in the body because it attaches a listener to the form as soon as it
// runs, and the form must exist by then. The form starts hidden by the style sheet and is shown
// only after a 401 answer. The estado-N classes are built from the state number in the JSON: 1 is
// yellow, 2 green, 3 and 4 red. The waiting text remains until the first successful /status answer
// replaces it. The text must not contain the raw string's closing delimiter.
const std::string_view kStatusPageHtml = R"PAGE(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>DI Vadir Sonvale — Estado dos links</title>
<style>
body { font-family: "DejaVu Sans", Arial, sans-serif; background: #1b1f24; color: #e8e8e8; margin: 16px; }
h1 { font-size: 20px; margin: 0 0 4px 0; }
#versao, #atualizado { color: #9aa4ae; font-size: 12px; }
#aviso { color: #ffb347; margin: 8px 0; min-height: 1em; }
#entrada { display: none; margin: 12px 0; }
.links { display: flex; flex-wrap: wrap; gap: 12px; margin-top: 12px; }
.link { background: #262b31; border: 1px solid #3a424b; border-radius: 6px; padding: 10px 12px; width: 380px; }
.link h2 { font-size: 16px; margin: 0 0 6px 0; }
.link table { border-collapse: collapse; width: 100%; font-size: 13px; }
.link td { padding: 2px 4px; vertical-align: top; }
.link td:first-child { color: #9aa4ae; width: 48%; }
.estado-2 { color: #5fd35f; } .estado-1 { color: #ffd24d; } .estado-3, .estado-4 { color: #ff6b6b; }
.silencio { color: #ff6b6b; font-weight: bold; }
.barra { height: 8px; background: #333; border-radius: 4px; overflow: hidden; margin-top: 2px; }
.barra div { height: 100%; background: linear-gradient(90deg, #3cb043, #e0d000 80%, #e03c31); }
canvas { display: block; margin-top: 8px; background: #15181c; border-radius: 4px; }
.legenda { font-size: 11px; color: #9aa4ae; }
.legenda span { margin-right: 10px; }
</style>
</head>
<body>
<h1>DI Vadir Sonvale — Estado dos links</h1>
<div id="versao"></div>
<div id="atualizado">Aguardando o programa…</div>
<div id="aviso"></div>
<form id="entrada">
<label for="token">Token de acesso:</label>
<input id="token" type="password" autocomplete="off" size="40">
<button type="submit">Entrar</button>
</form>
<div class="links" id="links"></div>
<script src="/pagina.js"></script>
</body>
</html>
)PAGE";

// A card is created once per link and then reused; a failed /status request leaves its old values
// under a warning. The chart covers the 600000 ms before the newest sample, so on the 380-pixel
// canvas a sample 150 s old is drawn at x = 285. A level of -12 dBFS scales to (-12 + 48) / 48 =
// 0.75 and lands at y = 120 - 0.75 * 116 - 2 = 31. The RTT scale never tops out below 50 ms, which
// keeps small jitter small, and loss bars use at most half the height. A null breaks a line
// instead of joining across the gap.
const std::string_view kStatusPageScript = R"SCRIPT('use strict';
// Reads /status every second and /historico every five, and draws them.
// Only textContent is ever set from the program's data, so nothing a link
// carries (an ID, an error text) can become markup.
(function () {
  var NOMES = { send: 'Envio', receive1: 'Recepção 1', receive2: 'Recepção 2' };
  var CAMPOS = [
    ['estado', 'Estado'], ['id', 'ID do stream'], ['codec', 'Codec'], ['taxa', 'Taxa'],
    ['latencia', 'Latência'], ['nivel', 'Nível'], ['rtt', 'RTT (SRT)'], ['perdas', 'Perdidos'],
    ['retrans', 'Retransmitidos'], ['banda', 'Banda'], ['conexao', 'Conectado há'],
    ['silencio', 'Silêncio no ar'], ['erro', 'Último erro']
  ];
  var token = sessionStorage.getItem('divadir-token') || '';
  var cartoes = {};
  var historico = null;

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function cartao(link) {
    if (cartoes[link]) return cartoes[link];
    var div = el('div', { 'class': 'link', id: 'link-' + link });
    div.appendChild(el('h2', {}, NOMES[link] || link));
    var tabela = el('table');
    var c = { div: div, campos: {} };
    CAMPOS.forEach(function (f) {
      var tr = el('tr');
      tr.appendChild(el('td', {}, f[1]));
      var td = el('td', { id: f[0] + '-' + link });
      tr.appendChild(td);
      tabela.appendChild(tr);
      c.campos[f[0]] = td;
    });
    var barra = el('div', { 'class': 'barra' });
    c.barra = el('div', { id: 'barra-' + link });
    barra.appendChild(c.barra);
    c.campos.nivel.appendChild(barra);
    div.appendChild(tabela);
    c.grafico = el('canvas', { id: 'grafico-' + link, width: 380, height: 120 });
    div.appendChild(c.grafico);
    var leg = el('div', { 'class': 'legenda' });
    leg.appendChild(el('span', { style: 'color:#5fd35f' }, '— nível (dBFS)'));
    leg.appendChild(el('span', { style: 'color:#4da6ff' }, '— RTT (ms)'));
    leg.appendChild(el('span', { style: 'color:#ff6b6b' }, '▮ perdas/s'));
    div.appendChild(leg);
    document.getElementById('links').appendChild(div);
    cartoes[link] = c;
    return c;
  }

  function duracao(s) {
    if (!s) return '—';
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
    return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + r + ' s';
  }
  function num(v, casas) { return v.toFixed(casas).replace('.', ','); }

  function texto(td, t) {
    // The level cell keeps its bar after the text.
    if (td.firstChild && td.firstChild.nodeType === 3) td.firstChild.nodeValue = t;
    else td.insertBefore(document.createTextNode(t), td.firstChild);
  }

  function mostrar(d) {
    document.getElementById('versao').textContent = d.program + ' ' + d.version + ' (compilação ' + d.build + ')';
    document.getElementById('atualizado').textContent =
        'Atualizado às ' + new Date(d.time_ms).toLocaleTimeString('pt-BR');
    d.links.forEach(function (l) {
      var c = cartao(l.link), f = c.campos, srt = l.srt;
      texto(f.estado, l.state_text || '—');
      f.estado.className = 'estado-' + l.state;
      texto(f.id, l.id || '—');
      texto(f.codec, l.codec || '—');
      texto(f.taxa, l.bitrate_kbps ? l.bitrate_kbps + ' kbit/s' : '—');
      texto(f.latencia, l.latency_ms ? l.latency_ms + ' ms' : '—');
      texto(f.nivel, num(l.rms_dbfs, 1) + ' dBFS (pico ' + num(l.peak_dbfs, 1) + ')');
      c.barra.style.width = Math.max(0, Math.min(100, l.rms / 10)) + '%';
      texto(f.rtt, srt ? num(srt.rtt_ms, 1) + ' ms' : '—');
      texto(f.perdas, srt ? String(srt.lost) : '—');
      texto(f.retrans, srt ? String(srt.retransmitted) : '—');
      texto(f.banda, srt ? num(Math.max(srt.send_kbps, srt.recv_kbps), 1) + ' kbit/s' : '—');
      texto(f.conexao, duracao(l.uptime_s));
      texto(f.silencio, l.dead_air ? 'SIM, há ' + l.dead_air_seconds + ' s' : 'não');
      f.silencio.className = l.dead_air ? 'silencio' : '';
      texto(f.erro, l.last_error || '—');
    });
    desenharTodos();
  }

  function desenhar(c, h) {
    var g = c.grafico.getContext('2d'), w = c.grafico.width, a = c.grafico.height;
    g.clearRect(0, 0, w, a);
    g.strokeStyle = '#2c333a';
    for (var y = 0; y <= 4; y++) { g.beginPath(); g.moveTo(0, y * a / 4); g.lineTo(w, y * a / 4); g.stroke(); }
    if (!h || !h.t.length) return;
    var fim = h.t[h.t.length - 1], inicio = fim - 600000;
    function x(t) { return (t - inicio) / 600000 * w; }
    var maxRtt = 50;
    h.rtt.forEach(function (v) { if (v !== null && v > maxRtt) maxRtt = v; });
    var maxPerda = 1;
    h.loss.forEach(function (v) { if (v !== null && v > maxPerda) maxPerda = v; });
    g.fillStyle = '#ff6b6b';
    h.loss.forEach(function (v, i) { if (v) g.fillRect(x(h.t[i]), a - v / maxPerda * a * 0.5, 2, v / maxPerda * a * 0.5); });
    function linha(vals, cor, escala) {
      g.strokeStyle = cor; g.beginPath(); var aberto = false;
      vals.forEach(function (v, i) {
        if (v === null) { aberto = false; return; }
        var px = x(h.t[i]), py = a - escala(v) * (a - 4) - 2;
        if (aberto) g.lineTo(px, py); else { g.moveTo(px, py); aberto = true; }
      });
      g.stroke();
    }
    linha(h.level, '#5fd35f', function (v) { return (v + 48) / 48; });
    linha(h.rtt, '#4da6ff', function (v) { return v / maxRtt; });
  }
  function desenharTodos() {
    if (!historico) return;
    for (var link in cartoes) desenhar(cartoes[link], historico.links[link]);
  }

  function pedir(caminho) {
    var cab = {};
    if (token) cab['Authorization'] = 'Bearer ' + token;
    return fetch(caminho, { headers: cab, cache: 'no-store' }).then(function (r) {
      if (r.status === 401) {
        document.getElementById('entrada').style.display = 'block';
        document.getElementById('aviso').textContent = token ? 'Token recusado.' : 'Este endereço exige um token.';
        throw new Error('401');
      }
      if (!r.ok) throw new Error(String(r.status));
      document.getElementById('entrada').style.display = 'none';
      return r.json();
    });
  }

  function atualizar() {
    pedir('/status').then(function (d) {
      document.getElementById('aviso').textContent = '';
      mostrar(d);
    }).catch(function (e) {
      if (e.message !== '401') document.getElementById('aviso').textContent = 'Sem resposta do programa.';
    });
  }
  function atualizarHistorico() {
    pedir('/historico').then(function (h) { historico = h; desenharTodos(); }).catch(function () {});
  }

  document.getElementById('entrada').addEventListener('submit', function (ev) {
    ev.preventDefault();
    token = document.getElementById('token').value;
    document.getElementById('token').value = '';
    sessionStorage.setItem('divadir-token', token);
    atualizar();
    atualizarHistorico();
  });

  atualizar();
  atualizarHistorico();
  setInterval(atualizar, 1000);
  setInterval(atualizarHistorico, 5000);
})();
)SCRIPT";

}  // namespace app
