// `zelk run` and the keyboard, end to end: the real wrapper on a
// pseudo-terminal made by script(1), with a daemon it starts itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { ZELK, sock, tempDir, waitFor } from './helpers.mjs';

// The terminal's text without escape sequences.
function plain(screen) {
  return screen.replace(/\x1b(\[[0-9;?<>=]*[ -\/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[78()][0-9A-Za-z]?)/g, '');
}

test('Ctrl+P right after start: the open menu turns into the main menu once the daemon answers',
  { timeout: 90000 }, async (t) => {
    const dir = tempDir(t);
    const socket = sock(dir);
    const wrapper = spawn('script', ['-qfec', `${ZELK} --socket ${socket} run cat`, '/dev/null'], {
      cwd: dir, env: { ...process.env, TERM: 'xterm-256color' }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let screen = '';
    wrapper.stdout.on('data', (d) => (screen += d.toString('utf8')));
    const exited = new Promise((res) => wrapper.on('exit', (code) => res(code)));
    t.after(() => wrapper.kill('SIGKILL'));
    const shown = (what, timeoutMs = 30000) => waitFor(() => what(screen), timeoutMs)
      .catch((e) => { throw new Error(`${e.message}; the terminal showed: ${JSON.stringify(plain(screen))}`); });

    // The status row is up: the daemon is still being started. Ctrl+P now.
    await shown((s) => s.includes('Ctrl+P'));
    const opened = screen.length;
    wrapper.stdin.write('\x10');
    await shown((s) => plain(s.slice(opened)).includes('[q] Close'));
    // No further key: the menu follows the daemon's state by itself.
    await shown((s) => plain(s.slice(opened)).includes('[r] Run script...'), 20000);

    wrapper.stdin.write('q');
    wrapper.stdin.write('\x04');
    assert.equal(await exited, 0);
  });
