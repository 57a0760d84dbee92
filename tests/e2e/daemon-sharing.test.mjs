// The daemon's state is shared and outlives its clients: processes started
// through one connection are seen by another and keep running after the
// first leaves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tempDir, zelk, sock, daemonConnection, waitFor } from './helpers.mjs';

test('two clients see the same processes, which outlive their client', async (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  t.after(() => zelk(['daemon', 'stop', '--socket', path]));
  assert.equal(zelk(['up', '--socket', path]).status, 0);

  const a = await daemonConnection(path);
  const run = await a.send('RUN-JSON', { id: 'shared', path: dir, mode: 'background', raw: true, command: 'sleep', args: ['30'] });
  assert.equal(run.type, 'JSON', run.text);
  const started = JSON.parse(run.data);
  assert.equal(started.process_id, 'shared');
  a.close();

  const b = await daemonConnection(path);
  t.after(() => b.close());
  const list = JSON.parse((await b.send('PROC LIST', { global: true })).data);
  assert.deepEqual(list.processes.map((p) => p.id), ['shared']);
  // Give the daemon time to notice that A left; the process is unaffected.
  await waitFor(async () => JSON.parse((await b.send('INFO')).data).client_count === 1);
  const status = JSON.parse((await b.send('PROC STATUS shared')).data);
  assert.equal(status.state, 'running');
  process.kill(started.pid, 0); // still alive
  const stop = await b.send('PROC STOP shared force');
  assert.equal(stop.type, 'JSON', stop.text);
});
