// The dashboard's scripts as ES modules (web/js): the entry js/app.js, the
// shared modules in js/core and one module per screen in js/screens. A
// screen imports shared modules only, never another screen (screens reach
// each other through the page's events); a shared module imports no
// screen; nothing imports the entry; every module is reached from the entry
// and opens with a statement of its job; the page loads the entry as a
// module and preloads every other one that the entry's graph imports as it
// loads. A module fetched later (a language's table) is imported with
// import('./literal.js'), so that the graph stays readable from the text,
// and is not preloaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('../../web/', import.meta.url));
const ENTRY = 'js/app.js';

// Every .js file under web/js, as a path relative to web/.
const modules = readdirSync(web + 'js', { recursive: true })
  .filter((f) => f.endsWith('.js'))
  .map((f) => posix.join('js', f.split('\\').join('/')))
  .sort();

// The modules that a module's text imports, resolved from its own folder:
// those it needs to load (static) and those it fetches later (lazy). A
// dynamic import must name its module literally: the graph must be readable
// from the text.
function importsOf(path, text) {
  const statements = [
    /^\s*import\s+(?:[^'";]*?\sfrom\s*)?['"]([^'"]+)['"]/gm,  // import ... from 'x', import 'x'
    /^\s*export\s+[^'";]*?\sfrom\s*['"]([^'"]+)['"]/gm,  // export ... from 'x'
  ];
  const dynamic = [...text.matchAll(/\bimport\s*\(([^)]*)\)/g)].map((m) => m[1].trim());
  for (const d of dynamic) assert.match(d, /^'[^']+'$/, path + ': import(' + d + ') names no module literally');
  const resolve = (s) => {
    assert.ok(s.startsWith('./') || s.startsWith('../'), path + ': ' + s + ' is not a relative module');
    return posix.normalize(posix.join(posix.dirname(path), s));
  };
  return {
    static: statements.flatMap((re) => [...text.matchAll(re)].map((m) => resolve(m[1]))),
    lazy: dynamic.map((d) => resolve(d.slice(1, -1))),
  };
}

const kind = (path) => (path === ENTRY ? 'entry' : path.startsWith('js/screens/') ? 'screen' : path.startsWith('js/core/') ? 'shared' : 'other');

// What is wrong with a module graph ({path: [imported paths]}).
function violations(graph) {
  const found = [];
  for (const [from, targets] of Object.entries(graph)) {
    if (kind(from) === 'other') found.push(from + ' is neither the entry, a shared module nor a screen');
    for (const to of targets) {
      if (!(to in graph)) found.push(from + ' imports ' + to + ', which does not exist');
      else if (kind(to) === 'entry') found.push(from + ' imports the entry');
      else if (kind(to) === 'screen' && kind(from) !== 'entry') found.push(from + ' imports the screen ' + to);
    }
  }
  const reached = new Set([ENTRY]);
  for (const path of reached) for (const to of graph[path] || []) reached.add(to);
  for (const path of Object.keys(graph)) if (!reached.has(path)) found.push(path + ' is not reached from the entry');
  return found;
}

test('the rules catch what they are for', () => {
  const cases = [
    { graph: { [ENTRY]: ['js/screens/a.js', 'js/core/x.js'], 'js/screens/a.js': ['js/core/x.js'], 'js/core/x.js': [] }, expected: [] },
    { graph: { [ENTRY]: ['js/screens/a.js', 'js/screens/b.js'], 'js/screens/a.js': ['js/screens/b.js'], 'js/screens/b.js': [] },
      expected: ['js/screens/a.js imports the screen js/screens/b.js'] },
    { graph: { [ENTRY]: ['js/core/x.js'], 'js/core/x.js': ['js/screens/a.js'], 'js/screens/a.js': [] },
      expected: ['js/core/x.js imports the screen js/screens/a.js'] },
    { graph: { [ENTRY]: ['js/core/x.js'], 'js/core/x.js': [ENTRY] }, expected: ['js/core/x.js imports the entry'] },
    { graph: { [ENTRY]: [], 'js/core/x.js': [] }, expected: ['js/core/x.js is not reached from the entry'] },
    { graph: { [ENTRY]: ['js/core/y.js'] }, expected: ['js/app.js imports js/core/y.js, which does not exist'] },
  ];
  for (const c of cases) assert.deepEqual(violations(c.graph), c.expected, JSON.stringify(c.graph));
});

// Every module's imports, read from its text.
const imports = {};
for (const path of modules) imports[path] = importsOf(path, readFileSync(web + path, 'utf8'));

test('the dashboard\'s modules follow the rules', () => {
  assert.ok(modules.includes(ENTRY), 'no entry module');
  for (const path of modules) {
    assert.match(readFileSync(web + path, 'utf8'), /^\/\/ \S/, path + ' opens without a statement of its job');
  }
  const graph = Object.fromEntries(modules.map((m) => [m, [...imports[m].static, ...imports[m].lazy]]));
  assert.ok(modules.some((m) => kind(m) === 'screen') && modules.some((m) => kind(m) === 'shared'));
  assert.deepEqual(violations(graph), []);
});

test('the page loads the entry as a module and preloads what the entry loads', () => {
  const html = readFileSync(web + 'index.html', 'utf8');
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" src="' + ENTRY + '"></script>'.replace('</script>', '')]);
  const loaded = new Set([ENTRY]);
  for (const path of loaded) for (const to of imports[path]?.static || []) loaded.add(to);
  loaded.delete(ENTRY);
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  assert.deepEqual(preloaded, [...loaded].sort());
  assert.ok(modules.some((m) => !loaded.has(m) && m !== ENTRY), 'no module is fetched later');
});
